// The worker seam on Win32: a run-time library thread, an event, and the
// thread's own message queue.
#include <windows.h>
#include <process.h>

#include <cstdio>

#include "common/os_error_win.h"
#include "msg_worker.h"

namespace msgworker {
namespace {

// Carries both values through the single pointer _beginthreadex passes on. It lives on the heap
// because StartWorkerThread may return before the new thread has read it.
struct StartArgs {
  WorkerProc proc;
  void* argument;
};

unsigned __stdcall ThreadEntry(void* raw) {
  // Copied and freed before the procedure runs, so a worker ended later by TerminateWorkerThread
  // leaves no block behind.
  StartArgs args = *static_cast<StartArgs*>(raw);
  delete static_cast<StartArgs*>(raw);
  return args.proc(args.argument);
}

}  // namespace

void* CreateStartEvent() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!event) LogOsError("CreateEvent", "the message center's start event", GetLastError());
  return event;
}
void SignalStartEvent(void* event) {
  if (event) SetEvent(event);
}
void CloseStartEvent(void* event) {
  if (event) CloseHandle(event);
}

bool StartWorkerThread(WorkerProc proc, void* argument, WorkerThread* thread) {
  *thread = WorkerThread();
  if (ThreadCreationFailsForTesting()) return false;
  // The override is chosen here, at creation; changing the hook later does not affect a thread
  // already started.
  StartArgs* args = new StartArgs{SelectWorkerProc(proc), argument};
  unsigned id = 0;
  // Through the run-time library, so the thread's C run-time state is set up.
  uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, args, 0, &id);
  if (handle == 0) {
    // The run-time library leaves CreateThread's error in place.
    LogOsError("_beginthreadex", "the message center's worker thread", GetLastError());
    // ThreadEntry never ran, so the block still belongs to this function; after a successful start
    // the new thread frees it.
    delete args;
    return false;
  }
  thread->handle = reinterpret_cast<void*>(handle);
  thread->id = id;
  return true;
}

void WaitForWorkerStart(void* startEvent, void* threadHandle) {
  HANDLE handles[2];
  DWORD count = 0;
  // Null handles are skipped and the rest packed from index 0: without an event, handles[0] is the
  // thread and count is 1.
  if (startEvent) handles[count++] = startEvent;
  if (threadHandle) handles[count++] = threadHandle;
  if (count == 0) return;
  if (WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_FAILED)
    LogOsError("WaitForMultipleObjects", "the message center's worker start", GetLastError());
}

bool WaitForWorkerEnd(void* threadHandle, uint32_t timeoutMs) {
  // A time-out is an ordinary false and is not logged; only a failed wait is.
  const DWORD woke = WaitForSingleObject(threadHandle, timeoutMs);
  if (woke == WAIT_FAILED) LogOsError("WaitForSingleObject", "the message center's worker thread", GetLastError());
  return woke == WAIT_OBJECT_0;
}

void TerminateWorkerThread(void* threadHandle) {
  // TerminateThread only starts the termination; WaitForWorkerEnd on the same handle tells when
  // the thread is gone.
  if (!TerminateThread(threadHandle, 0))
    LogOsError("TerminateThread", "the message center's worker thread", GetLastError());
}

void CloseWorkerThread(void* threadHandle) {
  if (threadHandle) CloseHandle(threadHandle);
}

bool PostWorkerMessage(uint32_t threadId, uint32_t message) {
  if (PostThreadMessageA(threadId, message, 0, 0)) return true;
  // Saved first, since the formatting below may overwrite the thread's last error.
  const DWORD error = GetLastError();
  char object[64];
  std::snprintf(object, sizeof object, "worker thread %lu (message %u)", static_cast<unsigned long>(threadId),
                static_cast<unsigned>(message));
  LogOsError("PostThreadMessage", object, error);
  return false;
}

void EnsureWorkerQueue() {
  MSG msg;
  // Windows creates the queue on a call like this one, whether or not a message is waiting, so the
  // result is not needed.
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool GetWorkerMessage(uint32_t* message) {
  for (;;) {
    MSG msg;
    // 0 is WM_QUIT, -1 a failure; both end the loop rather than spin.
    if (GetMessageA(&msg, nullptr, 0, 0) <= 0) return false;
    // A dropped stop message goes back to waiting, so the caller never sees it.
    if (msg.message == kStopMessage && StopMessageIgnoredForTesting()) continue;
    *message = msg.message;
    return true;
  }
}

}  // namespace msgworker
