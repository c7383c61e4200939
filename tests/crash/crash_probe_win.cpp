// A program that crashes on request with the service's crash handler in
// force: it links the handler object as the service does and installs the
// invalid-parameter handler as the service's entry point does.
//
//   crash_probe fault              write through null on the main thread
//   crash_probe overflow           overflow the main thread's stack
//   crash_probe threads <n>        n threads write through null at once
//   crash_probe breakpoint         a breakpoint exception
//   crash_probe invalid-parameter  an invalid-parameter report (see below)
//   crash_probe config-then-fault  read the crash-report switch, then fault
//   crash_probe fault-at-exit      fault in an exit handler registered by main
//
// It prints what it is about to do on standard output. Built a second time
// as crash_probe_errtrap.exe, which imports a module named ERRTRAP.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crash/invalid_parameter.h"
#include "host/crash_report_switch.h"
#include "common/service_globals.h"
#include "vq/vqmodconfig.h"

#if defined(_MSC_VER)
#define PROBE_NOINLINE __declspec(noinline)
#else
#define PROBE_NOINLINE __attribute__((noinline))
#endif

namespace {
int* volatile g_nowhere = nullptr;
HANDLE g_go = nullptr;
}  // namespace

extern "C" PROBE_NOINLINE void ProbeFaultOnMainThread() { *g_nowhere = 1; }

extern "C" PROBE_NOINLINE void ProbeFaultAtExit() { *g_nowhere = 3; }

extern "C" PROBE_NOINLINE int ProbeOverflowStack(int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return ProbeOverflowStack(depth + 1) + frame[0];
}

extern "C" PROBE_NOINLINE unsigned long __stdcall ProbeFaultOnThread(void*) {
  WaitForSingleObject(g_go, INFINITE);
  *g_nowhere = 2;
  return 0;
}

namespace {

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void FaultOnThreads(int count) {
  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> threads;
  for (int i = 0; i < count; ++i)
    threads.push_back(CreateThread(nullptr, 0, ProbeFaultOnThread, nullptr, 0, nullptr));
  Sleep(100);
  SetEvent(g_go);
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
}

// The mingw build links msvcrt.dll, whose checked functions return an error
// instead of reporting to the installed handler. Try a real report first;
// when the runtime makes none, call the installed handler as the runtime
// would: with no expression, function or file.
void InvalidParameter() {
  char small[4];
  const int result = strcpy_s(small, sizeof small, "far too long");
  std::printf("runtime returned %d from a checked copy\n", result);
  _invalid_parameter_handler installed = _get_invalid_parameter_handler();
  Say(installed == InvalidParameterHandler ? "calling the installed handler" : "handler not installed");
  if (installed) installed(nullptr, nullptr, nullptr, 0, 0);
}

}  // namespace

#if defined(PROBE_WITH_ERRTRAP)
extern "C" __declspec(dllimport) int ErrtrapPresent();
#endif

int main(int argc, char** argv) {
  _set_invalid_parameter_handler(InvalidParameterHandler);
#if defined(PROBE_WITH_ERRTRAP)
  // Only here so that the program imports ERRTRAP.dll.
  if (!ErrtrapPresent()) return 4;
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  Say(mode.c_str());
  if (mode == "fault") ProbeFaultOnMainThread();
  if (mode == "overflow") ProbeOverflowStack(0);
  if (mode == "threads") FaultOnThreads(argc > 2 ? std::atoi(argv[2]) : 4);
  if (mode == "breakpoint") DebugBreak();
  if (mode == "invalid-parameter") InvalidParameter();
  if (mode == "fault-at-exit") {
    std::atexit(ProbeFaultAtExit);
    return 0;
  }
  if (mode == "config-then-fault") {
    g_bCrashReportDisabled = IsCrashReportDisabled(*AfxGetConfigManager());
    ProbeFaultOnMainThread();
  }
  Say("still running");
  return 3;
}
