// The worker seam for the native build: models the Win32 semantics the
// message center relies on, with standard threads. One lock and one
// condition guard every event, thread and queue, which is plenty for tests.
//
// A terminated thread cannot be killed here: it is detached, its queue is
// removed so posts to it fail, and from the caller's side it has ended. Its
// procedure runs on until it returns by itself.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "msg_worker.h"

namespace msgworker {
namespace {

struct Event {
  bool signalled = false;
};

struct ThreadRecord {
  uint32_t id = 0;
  bool ended = false;     // returned or terminated
  bool returned = false;  // the procedure itself returned
  bool hasQueue = false;
  std::deque<uint32_t> queue;
  std::thread thread;
};

struct Handle {
  std::shared_ptr<ThreadRecord> record;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::map<uint32_t, std::shared_ptr<ThreadRecord>> g_threads;
uint32_t g_nextId = 1;
thread_local std::shared_ptr<ThreadRecord> t_current;

void Entry(std::shared_ptr<ThreadRecord> record, WorkerProc proc, void* argument) {
  t_current = record;
  proc(argument);
  std::lock_guard<std::mutex> lock(g_lock);
  record->ended = true;
  record->returned = true;
  record->hasQueue = false;
  g_threads.erase(record->id);
  g_changed.notify_all();
}

}  // namespace

void* CreateStartEvent() { return new Event; }

void SignalStartEvent(void* event) {
  if (!event) return;
  std::lock_guard<std::mutex> lock(g_lock);
  static_cast<Event*>(event)->signalled = true;
  g_changed.notify_all();
}

void CloseStartEvent(void* event) { delete static_cast<Event*>(event); }

bool StartWorkerThread(WorkerProc proc, void* argument, WorkerThread* thread) {
  *thread = WorkerThread();
  if (ThreadCreationFailsForTesting()) return false;
  auto record = std::make_shared<ThreadRecord>();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    record->id = g_nextId++;
    g_threads[record->id] = record;
    // Started under the lock so the record is complete before Entry can end it.
    record->thread = std::thread(Entry, record, SelectWorkerProc(proc), argument);
  }
  thread->handle = new Handle{record};
  thread->id = record->id;
  return true;
}

void WaitForWorkerStart(void* startEvent, void* threadHandle) {
  Event* event = static_cast<Event*>(startEvent);
  ThreadRecord* record = threadHandle ? static_cast<Handle*>(threadHandle)->record.get() : nullptr;
  if (!event && !record) return;
  std::unique_lock<std::mutex> lock(g_lock);
  g_changed.wait(lock, [&] {
    if (event && event->signalled) {
      event->signalled = false;  // auto-reset
      return true;
    }
    return record && record->ended;
  });
}

bool WaitForWorkerEnd(void* threadHandle, uint32_t timeoutMs) {
  ThreadRecord* record = static_cast<Handle*>(threadHandle)->record.get();
  std::unique_lock<std::mutex> lock(g_lock);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return record->ended; });
}

void TerminateWorkerThread(void* threadHandle) {
  ThreadRecord* record = static_cast<Handle*>(threadHandle)->record.get();
  std::lock_guard<std::mutex> lock(g_lock);
  record->ended = true;
  record->hasQueue = false;
  g_threads.erase(record->id);
  g_changed.notify_all();
}

void CloseWorkerThread(void* threadHandle) {
  Handle* handle = static_cast<Handle*>(threadHandle);
  if (!handle) return;
  std::thread thread;
  bool returned;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    thread = std::move(handle->record->thread);
    returned = handle->record->returned;
  }
  // A thread that returned is joined; a terminated one runs on detached.
  if (thread.joinable()) {
    if (returned && thread.get_id() != std::this_thread::get_id()) thread.join();
    else thread.detach();
  }
  delete handle;
}

bool PostWorkerMessage(uint32_t threadId, uint32_t message) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_threads.find(threadId);
  if (it == g_threads.end() || !it->second->hasQueue) return false;
  it->second->queue.push_back(message);
  g_changed.notify_all();
  return true;
}

void EnsureWorkerQueue() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (t_current && !t_current->ended) t_current->hasQueue = true;
}

bool GetWorkerMessage(uint32_t* message) {
  if (!t_current) return false;
  std::unique_lock<std::mutex> lock(g_lock);
  for (;;) {
    g_changed.wait(lock, [&] { return !t_current->queue.empty() || t_current->ended; });
    if (t_current->queue.empty()) return false;
    *message = t_current->queue.front();
    t_current->queue.pop_front();
    if (*message == kStopMessage && StopMessageIgnoredForTesting()) continue;
    return true;
  }
}

}  // namespace msgworker
