// What the bench programs share to run a second process, to serve, read and
// write a pipe and to stamp times across processes.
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

// The low 32 bits of QueryPerformanceCounter: a machine-wide clock, so a
// stamp taken in one process can be compared with a reading in another
// (the AudioEngine stand-in's "qpc" argument is the same).
inline uint32_t Stamp() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint32_t>(now.QuadPart);
}

// Microseconds from one stamp to a later one (within one wrap of 32 bits).
inline double StampMicros(uint32_t from, uint32_t to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(static_cast<uint32_t>(to - from)) * 1e6 / static_cast<double>(frequency.QuadPart);
}

inline bool WriteAll(HANDLE pipe, const void* data, DWORD size) {
  DWORD put = 0;
  return WriteFile(pipe, data, size, &put, nullptr) && put == size;
}

// A pipe name of this process's own, for `what`.
inline std::string UniqueName(const char* what) {
  return std::string("vq-floor-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount());
}

// The server end of a duplex byte pipe of that name, one instance.
inline HANDLE ServePipe(const std::string& name) {
  return CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                          65536, 0, nullptr);
}

// A pipe of a new name and a second process, `program mode NAME args`,
// connected to it; the pipe, or INVALID_HANDLE_VALUE. The process's handle
// goes to *peer.
inline HANDLE ServePeer(const std::string& program, const char* what, const std::string& mode,
                        const std::string& args, HANDLE* peer) {
  const std::string name = UniqueName(what);
  HANDLE pipe = ServePipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return pipe;
  *peer = StartProcess("\"" + program + "\" " + mode + " " + name + (args.empty() ? "" : " " + args));
  if (!*peer || (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)) {
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
  }
  return pipe;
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
