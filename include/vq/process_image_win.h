// The executable a process runs, and paths compared as the file system
// compares them.
#pragma once

#include <windows.h>

#include <string>

namespace vq {

// The full path of the process's executable; empty when it cannot be had.
inline std::string ImagePath(HANDLE process) {
  char path[MAX_PATH] = "";
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameA(process, 0, path, &size)) return "";
  return std::string(path, size);
}

// The same for a process id (the process may have ended: empty).
inline std::string ImagePathOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return "";
  const std::string path = ImagePath(process);
  CloseHandle(process);
  return path;
}

// Two paths of the same file, case aside; an empty one matches nothing.
inline bool SamePath(const std::string& a, const std::string& b) {
  return !a.empty() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

}  // namespace vq
