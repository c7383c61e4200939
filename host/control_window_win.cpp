// The control window's procedure: watchdog ticks, hung-call checks, the two
// custom messages, and the destruction that ends the message loop.
#include "control_window_win.h"

#include <cstdio>

#include "common/control_window.h"
#include "common/os_error_win.h"
#include "common/service_globals.h"
#include "hung_calls.h"
#include "vq/service_protocol.h"
#include "vq/vqlog.h"
#include "watchdog.h"

HWND g_hMainWnd = nullptr;

bool PostToControlWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  HWND window = g_hMainWnd;
  if (!window) return false;
  if (PostMessageA(window, message, wParam, lParam)) return true;
  const DWORD error = GetLastError();
  char object[64];
  std::snprintf(object, sizeof object, "the control window (message %u)", static_cast<unsigned>(message));
  LogOsError("PostMessage", object, error);
  return false;
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(window, &ps);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_COMMAND: return 0;
    case WM_TIMER:
      if (wParam == kWatchdogTimerId) WatchdogTick();
      // Re-armed after each check for the moment the next one is due.
      if (wParam == kHungCheckTimerId && !SetTimer(window, kHungCheckTimerId, HungCheckTick(), nullptr))
        LogOsError("SetTimer", "hung-call timer 1002", GetLastError());
      return 0;
    case WM_SET_LOG_LEVEL: ResetLogLevel(static_cast<int>(wParam)); return 0;
    case WM_CLIENT_EXITING: g_bClientExiting = true; return 0;
    default: return DefWindowProcA(window, message, wParam, lParam);
  }
}
