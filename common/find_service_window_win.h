// Finds the service's hidden control window from another process (the client
// tool, the tests). The windows are collected with EnumWindows in one pass: a
// FindWindowEx walk that restarts from the last window found stops early when
// another service's window goes away between two steps.
#pragma once

#include <windows.h>

#include <cstring>

#include "vq/service_protocol.h"

struct ServiceWindowSearch {
  DWORD pid;
  HWND found;
};

inline BOOL CALLBACK MatchServiceWindow(HWND window, LPARAM param) {
  ServiceWindowSearch& search = *reinterpret_cast<ServiceWindowSearch*>(param);
  char name[64] = "";
  if (!GetClassNameA(window, name, sizeof name) || std::strcmp(name, kControlWindowClass) != 0) return TRUE;
  char title[64] = "";
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(title, kControlWindowTitle) != 0) return TRUE;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (search.pid != 0 && owner != search.pid) return TRUE;
  search.found = window;
  return FALSE;
}

// The control window owned by process pid, or by any process when pid is 0;
// null when there is none.
inline HWND FindServiceWindow(DWORD pid) {
  ServiceWindowSearch search = {pid, nullptr};
  EnumWindows(MatchServiceWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}
