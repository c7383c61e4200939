// The system calls the library makes on its pipes, behind one table, so that
// tests can make the Nth call of a given name fail with a chosen error
// (ArmPipeFault, or the environment setting kFailCallVariable of relayhub.h
// when a channel opens), and the one place that turns a failed call into
// words for the journal. Also the clock helpers of the transfers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace relayhub {

enum class PipeCall : uint32_t {
  CreateNamedPipe,
  ConnectNamedPipe,
  CreateFile,     // the client's open
  WaitNamedPipe,  // the client's wait for a free connection
  ReadFile,
  WriteFile,
  GetOverlappedResult,
  Wait,     // WaitForMultipleObjects on a transfer
  WaitOne,  // WaitForSingleObject: the service end's pause while every connection is taken
  kCount
};

const char* PipeCallName(PipeCall call);

// The Nth call (from 1) of `call` from now on fails with `error`; n 0 ends
// it. The count of every call restarts.
void ArmPipeFault(PipeCall call, uint32_t n, DWORD error);
// "NAME:N:ERROR" (ERROR in decimal or 0x hex), as in kFailCallVariable;
// false (nothing armed) when it is not of that form. Ends what was armed
// before in any case.
bool ArmPipeFault(const char* text);

// The one line for a failed call: "ReadFile failed: error 109: The pipe has
// been ended." (DescribeOsError), with the object when there is one.
std::string DescribeFailure(PipeCall call, const char* object, DWORD error);

// The calls themselves, each counted and failed as armed.
HANDLE PipeCreateNamedPipe(const char* name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outBytes,
                           DWORD inBytes, DWORD timeoutMs, SECURITY_ATTRIBUTES* attributes);
BOOL PipeConnect(HANDLE pipe, OVERLAPPED* ov);
HANDLE PipeOpen(const char* name, DWORD access, DWORD flags);
BOOL PipeWaitNamed(const char* name, DWORD timeoutMs);
BOOL PipeRead(HANDLE pipe, void* buffer, DWORD length, DWORD* got, OVERLAPPED* ov);
BOOL PipeWrite(HANDLE pipe, const void* buffer, DWORD length, DWORD* put, OVERLAPPED* ov);
BOOL PipeResult(HANDLE pipe, OVERLAPPED* ov, DWORD* moved, BOOL wait);
DWORD PipeWait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms);
DWORD PipeWaitOne(HANDLE handle, DWORD ms);

// Cancels a transfer and waits for it to end, for a second at most: under
// Wine the end of a transfer whose thread has ended may never be reported,
// and then nothing writes into it any more either.
void CancelTransfer(HANDLE pipe, OVERLAPPED& ov);

// The performance counter now; 0 when it fails.
inline LONGLONG PerformanceNow() {
  LARGE_INTEGER now;
  return QueryPerformanceCounter(&now) ? now.QuadPart : 0;
}

// GetTickCount | 1: never 0, which means "not running".
inline DWORD TickNow() { return GetTickCount() | 1; }
// Milliseconds since a time from TickNow(), which may lie one ahead.
inline DWORD TicksSince(DWORD since) {
  const int32_t passed = static_cast<int32_t>(GetTickCount() - since);
  return passed < 0 ? 0 : static_cast<DWORD>(passed);
}
inline bool OlderThan(DWORD since, uint32_t ms) { return since && TicksSince(since) > ms; }
// What is left of a bound that began at `since`.
inline DWORD TicksLeft(DWORD since, uint32_t bound) {
  const DWORD passed = TicksSince(since);
  return passed >= bound ? 0 : bound - passed;
}

}  // namespace relayhub
