// The control window's procedure on a real (hidden) window: which messages
// tick the watchdog or the hung-call check, set the exit flag, reach the
// logging library, end the message loop, or go to the default procedure.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/control_window_win.h"
#include "vq/service_protocol.h"
#include "host/hung_calls.h"
#include "host/watchdog.h"

// Link seams for the watchdog and the hung-call check: the procedure's only
// calls into them.
bool g_bClientExiting = false;
static int g_ticks = 0;
static int g_hungChecks = 0;
void WatchdogTick() { ++g_ticks; }
uint32_t HungCheckTick() {
  ++g_hungChecks;
  return 60000;  // re-armed far off: it never fires during the test
}

namespace {

class ControlWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "vqcontrolwindowtest";
    RegisterClassExA(&wc);
    // Given a size, unlike the service's, so that it has something to paint.
    window_ = CreateWindowExA(0, wc.lpszClassName, "test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                              wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    g_ticks = 0;
    g_bClientExiting = false;
    DrainQueue();
  }
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
    DrainQueue();
  }
  // True when a quit request with exit code 0 was queued; empties the queue.
  bool QuitPosted() {
    bool quit = false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.message == WM_QUIT && msg.wParam == 0) quit = true;
    return quit;
  }
  void DrainQueue() { QuitPosted(); }

  HWND window_ = nullptr;
};

TEST_F(ControlWindowTest, MessagesThatReturnZero) {
  static const struct {
    const char* name;
    UINT message;
    WPARAM wParam;
    int ticks;
    int hungChecks;
    bool exiting;
    bool quit;
  } kCases[] = {
      {"watchdog timer", WM_TIMER, kWatchdogTimerId, 1, 0, false, false},
      {"hung-call timer", WM_TIMER, kHungCheckTimerId, 0, 1, false, false},
      {"another timer", WM_TIMER, kHungCheckTimerId + 1, 0, 0, false, false},
      {"timer id 0", WM_TIMER, 0, 0, 0, false, false},
      {"command", WM_COMMAND, 1001, 0, 0, false, false},
      {"client exiting", WM_CLIENT_EXITING, 0, 0, 0, true, false},
      {"destroy", WM_DESTROY, 0, 0, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_ticks = 0;
    g_hungChecks = 0;
    g_bClientExiting = false;
    EXPECT_EQ(WndProc(window_, c.message, c.wParam, 0), 0);
    EXPECT_EQ(g_ticks, c.ticks);
    EXPECT_EQ(g_hungChecks, c.hungChecks);
    EXPECT_EQ(g_bClientExiting, c.exiting);
    EXPECT_EQ(QuitPosted(), c.quit);
  }
}

TEST_F(ControlWindowTest, PaintValidatesWithoutDrawing) {
  // Only a visible window has an update region; the service's never shows.
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  InvalidateRect(window_, nullptr, FALSE);
  ASSERT_TRUE(GetUpdateRect(window_, nullptr, FALSE));
  EXPECT_EQ(WndProc(window_, WM_PAINT, 0, 0), 0);
  EXPECT_FALSE(GetUpdateRect(window_, nullptr, FALSE));
}

TEST_F(ControlWindowTest, CloseGoesToTheDefaultProcedureAndEndsTheLoop) {
  SendMessageA(window_, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_TRUE(QuitPosted());
  EXPECT_FALSE(g_bClientExiting);
}

TEST_F(ControlWindowTest, SetLogLevelReachesTheLoggingLibrary) {
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "vq-control-window-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  DeleteFileA((dir + "\\VqLog.journal").c_str());
  // The logging library reads its folder through the shared C run time.
  _putenv_s("VQ_STANDIN_DIR", dir.c_str());
  SetEnvironmentVariableA("VQ_STANDIN_DIR", dir.c_str());

  EXPECT_EQ(WndProc(window_, WM_SET_LOG_LEVEL, 5, 77), 0);
  std::ifstream journal(dir + "\\VqLog.journal");
  std::string line, calls;
  while (std::getline(journal, line)) calls += line + "\n";
  EXPECT_NE(calls.find("ResetLogLevel 5\n"), std::string::npos) << calls;
  EXPECT_EQ(g_ticks, 0);
}

}  // namespace
