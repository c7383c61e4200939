// The worker seam on Win32: a run-time library thread, an event, and the
// thread's own message queue.
#include <windows.h>
#include <process.h>

#include "msg_worker.h"

namespace msgworker {
namespace {

struct StartArgs {
  WorkerProc proc;
  void* argument;
};

unsigned __stdcall ThreadEntry(void* raw) {
  StartArgs args = *static_cast<StartArgs*>(raw);
  delete static_cast<StartArgs*>(raw);
  return args.proc(args.argument);
}

}  // namespace

void* CreateStartEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }
void SignalStartEvent(void* event) {
  if (event) SetEvent(event);
}
void CloseStartEvent(void* event) {
  if (event) CloseHandle(event);
}

bool StartWorkerThread(WorkerProc proc, void* argument, WorkerThread* thread) {
  *thread = WorkerThread();
  if (ThreadCreationFailsForTesting()) return false;
  StartArgs* args = new StartArgs{SelectWorkerProc(proc), argument};
  unsigned id = 0;
  // Through the run-time library, so the thread's C run-time state is set up.
  uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, args, 0, &id);
  if (handle == 0) {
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
  if (startEvent) handles[count++] = startEvent;
  if (threadHandle) handles[count++] = threadHandle;
  if (count == 0) return;
  WaitForMultipleObjects(count, handles, FALSE, INFINITE);
}

bool WaitForWorkerEnd(void* threadHandle, uint32_t timeoutMs) {
  return WaitForSingleObject(threadHandle, timeoutMs) == WAIT_OBJECT_0;
}

void TerminateWorkerThread(void* threadHandle) { TerminateThread(threadHandle, 0); }

void CloseWorkerThread(void* threadHandle) {
  if (threadHandle) CloseHandle(threadHandle);
}

bool PostWorkerMessage(uint32_t threadId, uint32_t message) {
  return PostThreadMessageA(threadId, message, 0, 0) != FALSE;
}

void EnsureWorkerQueue() {
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool GetWorkerMessage(uint32_t* message) {
  for (;;) {
    MSG msg;
    // 0 is WM_QUIT, -1 a failure; both end the loop rather than spin.
    if (GetMessageA(&msg, nullptr, 0, 0) <= 0) return false;
    if (msg.message == kStopMessage && StopMessageIgnoredForTesting()) continue;
    *message = msg.message;
    return true;
  }
}

}  // namespace msgworker
