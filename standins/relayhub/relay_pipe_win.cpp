/*
 * Puts thin wrappers around the Win32 pipe and wait calls, each of which first consults one
 * process-wide table of faults. The call whose turn it is returns the system call's own failure
 * value with the armed last error and never reaches the system, so callers take the path of a real
 * failure. Threads share the table, hence its atomics. Its names serve both to parse a fault
 * setting and to word a failure.
 */
#include "relay_pipe_win.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/os_error.h"

namespace relayhub {
namespace {

struct Fault {
  const char* name;
  std::atomic<uint32_t> calls{0};
  std::atomic<uint32_t> failAt{0};  // 0: none
  std::atomic<DWORD> error{0};
};

// Indexed by PipeCall, so the entries must keep the enum's order; a missing one would leave a null
// name.
Fault g_faults[static_cast<size_t>(PipeCall::kCount)] = {
    {"CreateNamedPipe"},
    {"ConnectNamedPipe"},
    {"CreateFile"},
    {"WaitNamedPipe"},
    {"ReadFile"},
    {"WriteFile"},
    {"GetOverlappedResult"},
    {"WaitForMultipleObjects"},
    {"WaitForSingleObject"},
};

// Counts the call; true (with the armed error as the last error) when it
// is the one to fail.
bool Injected(PipeCall call) {
  Fault& fault = g_faults[static_cast<size_t>(call)];
  const uint32_t at = fault.failAt.load(std::memory_order_relaxed);
  if (at == 0) return false;
  // Fails once: with failAt 3, the third call sees 2 + 1 == 3, and the fourth goes through again.
  if (fault.calls.fetch_add(1) + 1 != at) return false;
  SetLastError(fault.error.load());
  return true;
}

}  // namespace

const char* PipeCallName(PipeCall call) { return g_faults[static_cast<size_t>(call)].name; }

void ArmPipeFault(PipeCall call, uint32_t n, DWORD error) {
  // Other calls stay armed here, but count afresh too.
  for (Fault& fault : g_faults) fault.calls = 0;
  Fault& fault = g_faults[static_cast<size_t>(call)];
  fault.error = error;
  fault.failAt = n;
}

bool ArmPipeFault(const char* text) {
  for (Fault& fault : g_faults) fault.failAt = 0;
  if (!text || !*text) return false;
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  const std::string name(text, colon);
  char* end = nullptr;
  const unsigned long n = std::strtoul(colon + 1, &end, 10);
  // An empty count, as in "ReadFile::109", parses as 0 and is refused here.
  if (*end != ':' || n == 0) return false;
  const char* code = end + 1;
  // Base 0 takes 109 and 0x6D alike.
  const unsigned long error = std::strtoul(code, &end, 0);
  if (end == code || *end) return false;
  for (size_t i = 0; i < static_cast<size_t>(PipeCall::kCount); ++i)
    if (name == g_faults[i].name) {
      ArmPipeFault(static_cast<PipeCall>(i), static_cast<uint32_t>(n), static_cast<DWORD>(error));
      return true;
    }
  return false;
}

std::string DescribeFailure(PipeCall call, const char* object, DWORD error) {
  char text[512] = "";
  // When no message is found, n is 0 and the text stays empty; the number is still passed on.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 sizeof text, nullptr);
  return DescribeOsError(PipeCallName(call), object, error, std::string(text, n));
}

HANDLE PipeCreateNamedPipe(const char* name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outBytes,
                           DWORD inBytes, DWORD timeoutMs, SECURITY_ATTRIBUTES* attributes) {
  if (Injected(PipeCall::CreateNamedPipe)) return INVALID_HANDLE_VALUE;
  return CreateNamedPipeA(name, openMode, pipeMode, instances, outBytes, inBytes, timeoutMs, attributes);
}

BOOL PipeConnect(HANDLE pipe, OVERLAPPED* ov) {
  if (Injected(PipeCall::ConnectNamedPipe)) return FALSE;
  return ConnectNamedPipe(pipe, ov);
}

HANDLE PipeOpen(const char* name, DWORD access, DWORD flags) {
  if (Injected(PipeCall::CreateFile)) return INVALID_HANDLE_VALUE;
  return CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

BOOL PipeWaitNamed(const char* name, DWORD timeoutMs) {
  if (Injected(PipeCall::WaitNamedPipe)) return FALSE;
  return WaitNamedPipeA(name, timeoutMs);
}

BOOL PipeRead(HANDLE pipe, void* buffer, DWORD length, DWORD* got, OVERLAPPED* ov) {
  // An injected failure starts no transfer, so nothing will signal the event of `ov`.
  if (Injected(PipeCall::ReadFile)) return FALSE;
  return ReadFile(pipe, buffer, length, got, ov);
}

BOOL PipeWrite(HANDLE pipe, const void* buffer, DWORD length, DWORD* put, OVERLAPPED* ov) {
  if (Injected(PipeCall::WriteFile)) return FALSE;
  return WriteFile(pipe, buffer, length, put, ov);
}

BOOL PipeResult(HANDLE pipe, OVERLAPPED* ov, DWORD* moved, BOOL wait) {
  if (Injected(PipeCall::GetOverlappedResult)) return FALSE;
  return GetOverlappedResult(pipe, ov, moved, wait);
}

DWORD PipeWait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  if (Injected(PipeCall::Wait)) return WAIT_FAILED;
  return WaitForMultipleObjects(count, handles, all, ms);
}

DWORD PipeWaitOne(HANDLE handle, DWORD ms) {
  if (Injected(PipeCall::WaitOne)) return WAIT_FAILED;
  return WaitForSingleObject(handle, ms);
}

void CancelTransfer(HANDLE pipe, OVERLAPPED& ov) {
  // This only asks for the cancellation: until the transfer ends, the system may still write to
  // `ov` and the buffer.
  CancelIoEx(pipe, &ov);
  // Tests the status in `ov`, not the wait's result, as another thread may have used up an
  // auto-reset event. The direct wait keeps armed faults out.
  for (int i = 0; i < 100 && !HasOverlappedIoCompleted(&ov); ++i) WaitForSingleObject(ov.hEvent, 10);
}

}  // namespace relayhub
