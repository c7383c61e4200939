// The threads of the calling process as Windows lists them: what the tests
// and the figures count when they check how many threads a part keeps.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

namespace vq {

// -1 when the list cannot be had.
inline int ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
  return n;
}

}  // namespace vq
