// The process's crash handler: loads the debug-help library, fixes the dump
// directory, starts the dump writer and installs CrashFilter as the
// top-level unhandled-exception filter. One static instance lives in
// crash_handler_instance_win.cpp.
//
// The crash path (the filter, the dump writer, the hang dumps) reads what
// the handler fixed at Install; Install in turn wires that path up. So the
// handler's own part, what the path reads, is defined in
// crash_handler_win.cpp, below the path, and the construction, Install and
// Uninstall in crash_handler_install_win.cpp, above it.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>

// MiniDumpWriteDump of the debug-help library, taken from the library at run
// time: the service never links it.
typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                                                PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                                PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                                PMINIDUMP_CALLBACK_INFORMATION callbackParam);

class CCrashHandler {
 public:
  CCrashHandler();   // runs Install
  ~CCrashHandler();  // runs Uninstall
  CCrashHandler(const CCrashHandler&) = delete;
  CCrashHandler& operator=(const CCrashHandler&) = delete;

  void Install();
  void Uninstall();

  // The installed handler, or null before construction. CrashFilter reads it.
  static CCrashHandler* Current();

  // The eleven functions a debug-help library must export to be kept.
  static const char* const kRequiredDebugHelpFunctions[11];

  // Read and written at crash time (CrashFilter and its helpers).
  char DumpDirectory[MAX_PATH];
  char DumpPath[MAX_PATH];
  MiniDumpWriteDumpFunction DumpFunction() const { return dumpFunction_; }
  // Full path of FaultSender.exe beside the executable, fixed at Install so
  // that a crash need not work it out. Empty when it could not be formed.
  const std::wstring& UploaderPath() const { return uploaderPath_; }
  // Starts the debug-help library's symbol handler for this process, with
  // every module's debug information left to be loaded when asked for. Run
  // once on the dump writer's thread, before any dump.
  void PrepareSymbolHandler();

 private:
  static void SetCurrent(CCrashHandler* handler);
  void LoadDebugHelp();
  void FixDumpDirectory();
  void FixUploaderPath();

  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
  HMODULE debugHelp_ = nullptr;
  MiniDumpWriteDumpFunction dumpFunction_ = nullptr;
  std::wstring uploaderPath_;
};
