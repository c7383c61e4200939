// What the bench programs share to run a second process and to read a pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace bench {

// The running program's full path.
inline std::string SelfPath() {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// Starts a command line; the process handle (the thread's is closed), or null.
inline HANDLE StartProcess(const std::string& commandLine) {
  std::string line = commandLine;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Reads exactly `size` bytes from a synchronous handle; false when it ends first.
inline bool ReadAll(HANDLE pipe, void* data, DWORD size) {
  auto* bytes = static_cast<uint8_t*>(data);
  for (DWORD done = 0; done < size;) {
    DWORD got = 0;
    if (!ReadFile(pipe, bytes + done, size - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace bench
