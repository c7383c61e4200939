// The service's entry point: start-up, the message loop and shutdown.
#include <windows.h>
#include <imm.h>

#include <cstdlib>
#include <cstring>

#include "capture_switch.h"
#include "control_window_win.h"
#include "crash/hang_dump_win.h"
#include "crash/invalid_parameter.h"
#include "crash_report_switch.h"
#include "hung_calls.h"
#include "msgcenter/capture_files_win.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/download_dispatch.h"
#include "p2p/p2p_start.h"
#include "p2p/p2p_stub.h"
#include "playcore/play_core_stub.h"
#include "playcore/playback_dispatch.h"
#include "common/os_error_win.h"
#include "common/service_globals.h"
#include "common/service_log.h"
#include "system_call_faults_win.h"
#include "vq/service_protocol.h"
#include "vq/vqhttp.h"
#include "vq/vqlib.h"
#include "vq/vqlog.h"
#include "vq/vqmodconfig.h"
#include "watchdog.h"

HINSTANCE g_hInstance = nullptr;
char g_szWindowClass[100];
char g_szTitle[100];

namespace {

void RegisterControlWindowClass(HINSTANCE instance) {
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof(WNDCLASSEXA);  // 48
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = g_szWindowClass;
  // Start-up goes on either way; window creation then fails and says so.
  if (!RegisterWindowClass(&wc)) LogOsError("RegisterClassEx", g_szWindowClass, GetLastError());
}

// Every way out of WinMain says how the process ends.
int Exit(int code) {
  YL_Log(kLogModule, kLogInfo, kLogModule, "exiting with code %d", code);
  return code;
}

// Shutdown after the loop: stop the engines, leave the client a second to see
// the service going, disconnect, then destroy the objects, each pointer
// cleared before its object goes.
void Shutdown() {
  YL_Log(kLogModule, kLogInfo, kLogModule, "shutting down");
  g_bShuttingDown = true;
  StopPeerToPeer();
  UninitVqHttpMgr();
  Sleep(1000);
  if (CServiceMsgCenter* center = g_pMsgCenter.load()) center->UninitMsgCenter();
  if (CServiceMsgCenter* center = RetireMsgCenter()) delete center;
  // Nothing sends or receives on the link any more.
  capture::StopCapture();
  if (CP2PStub* stub = g_pP2PStub.exchange(nullptr)) delete static_cast<P2PObserver*>(stub);
  if (CPlayCoreStub* stub = g_pPlayCoreStub.exchange(nullptr)) delete stub;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  _set_invalid_parameter_handler(InvalidParameterHandler);
  LoadSystemCallFaults();
  YL_Log(kLogModule, kLogInfo, kLogModule, "VqCoreService %s starting, pid %lu", VQ_SERVICE_VERSION,
         static_cast<unsigned long>(GetCurrentProcessId()));
  std::strncpy(g_szTitle, kControlWindowTitle, sizeof g_szTitle);
  std::strncpy(g_szWindowClass, kControlWindowClass, sizeof g_szWindowClass);

  VqLib::Process::KillOtherInstance();
  ImmDisableIME(static_cast<DWORD>(-1));
  RegisterControlWindowClass(instance);

  g_hInstance = instance;
  HWND window = CreateWindowExA(0, g_szWindowClass, g_szTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT,
                                0, nullptr, nullptr, instance, nullptr);
  if (!window) {
    LogOsError("CreateWindowEx", g_szWindowClass, GetLastError());
    return Exit(0);
  }
  g_hMainWnd = window;

  g_bCrashReportDisabled = IsCrashReportDisabled(*AfxGetConfigManager());
  if (IsHangDumpEnabled(*AfxGetConfigManager())) SetHangDumpWriter(crash::WriteHangDump);
  // A capture holds the user's titles and paths: only when asked for.
  const CaptureSettings captureSettings = ReadCaptureSettings(*AfxGetConfigManager());
  if (captureSettings.enabled) capture::StartCapture(captureSettings.fileLimit);

  if (!StartPeerToPeer()) return Exit(14);
  InitVqHttpMgr();

  g_pP2PStub = new CP2PStub;
  g_pPlayCoreStub = new CPlayCoreStub;
  g_pMsgCenter = new CServiceMsgCenter({PlaybackDispatch, DownloadDispatch});
  // Without the link the service runs on: every send fails, and the
  // watchdog takes the client for gone on every tick.
  CServiceMsgCenter* center = g_pMsgCenter.load();
  if (center->InitMsgCenter(kServiceChannel)) {
    YL_Log(kLogModule, kLogInfo, kLogModule, "channel \"%s\" open", kServiceChannel);
  } else {
    YL_Log(kLogModule, kLogError, kLogModule,
           "InitMsgCenter failed on channel \"%s\": %s; running without the client", kServiceChannel,
           center->HasCallCenter() ? "OpenChannel gave no channel" : "RS_InitializeCallCenter gave no call center");
  }

  // The service's first message to the client: playback event 21.
  g_pPlayCoreStub.load()->OnEvent21();
  if (!SetTimer(g_hMainWnd, kWatchdogTimerId, kWatchdogPeriodMs, nullptr))
    LogOsError("SetTimer", "watchdog timer 1001", GetLastError());
  if (!SetTimer(g_hMainWnd, kHungCheckTimerId, kHungCheckPeriodMs, nullptr))
    LogOsError("SetTimer", "hung-call timer 1002", GetLastError());

  // GetMessage returns -1 on failure: the loop ends then as on WM_QUIT
  // instead of spinning, and the exit code is 0.
  MSG msg = {};
  BOOL got;
  while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  if (got < 0) LogOsError("GetMessage", "the service's message loop", GetLastError());
  const int exitCode = got == 0 ? static_cast<int>(msg.wParam) : 0;
  Shutdown();
  return Exit(exitCode);
}
