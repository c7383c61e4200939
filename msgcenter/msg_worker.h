// The few thread and queue operations the message center's worker needs,
// behind one small interface: msg_worker_win.cpp implements them with Win32
// threads, events and thread message queues; msg_worker_posix.cpp models the
// same semantics for the native unit tests.
//
// Handles are opaque. A thread's queue exists only once the thread has called
// EnsureWorkerQueue; posts before that fail, as PostThreadMessage does.
#pragma once

#include <cstdint>

namespace msgworker {

// Thread message that asks the worker to end (WM_USER + 2).
constexpr uint32_t kStopMessage = 1026;

using WorkerProc = unsigned (*)(void* argument);

struct WorkerThread {
  void* handle = nullptr;
  uint32_t id = 0;
};

// Auto-reset, initially not signalled, unnamed; null on failure.
void* CreateStartEvent();
void SignalStartEvent(void* event);
void CloseStartEvent(void* event);

// Starts proc(argument) with the default stack size. False when the thread
// could not be created; thread is then left empty.
bool StartWorkerThread(WorkerProc proc, void* argument, WorkerThread* thread);
// Waits without a time-out until the start event is signalled or the thread
// has ended, whichever comes first, so a thread that dies before signalling
// cannot block the caller. A null event waits for the thread alone.
void WaitForWorkerStart(void* startEvent, void* threadHandle);
// True when the thread ended within timeoutMs.
bool WaitForWorkerEnd(void* threadHandle, uint32_t timeoutMs);
void TerminateWorkerThread(void* threadHandle);
void CloseWorkerThread(void* threadHandle);

// Posts a thread message with wParam 0 and lParam 0. False when it could not
// be queued (no such thread, or it has no queue yet).
bool PostWorkerMessage(uint32_t threadId, uint32_t message);

// Called on the worker thread: makes sure it has a queue, removing nothing.
void EnsureWorkerQueue();
// Called on the worker thread: blocks for the next message. False when the
// queue yields the quit request or fails.
bool GetWorkerMessage(uint32_t* message);

// Test hooks, never set by the service: a replacement worker procedure (null
// restores the real one), a switch that makes thread creation fail, and one
// that makes GetWorkerMessage drop the stop message, as a worker that no
// longer reacts would.
void SetWorkerProcForTesting(WorkerProc proc);
void SetThreadCreationFailsForTesting(bool fails);
void SetStopMessageIgnoredForTesting(bool ignored);
// Read by the two implementations.
WorkerProc SelectWorkerProc(WorkerProc proc);
bool ThreadCreationFailsForTesting();
bool StopMessageIgnoredForTesting();

}  // namespace msgworker
