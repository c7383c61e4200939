#include "crash_handler_win.h"

#include <cstring>

#include "debug_help_win.h"

namespace {

CCrashHandler* s_current = nullptr;

}  // namespace

const char* const CCrashHandler::kRequiredDebugHelpFunctions[11] = {
    "SymCleanup",         "SymEnumSymbols", "SymSetOptions",
    "SymInitialize",      "SymSetContext",  "SymGetLineFromAddr64",
    "SymFromAddr",        "StackWalk64",    "SymFunctionTableAccess64",
    "SymGetModuleBase64", "SymGetTypeInfo",
};

CCrashHandler* CCrashHandler::Current() { return s_current; }

void CCrashHandler::SetCurrent(CCrashHandler* handler) { s_current = handler; }

void CCrashHandler::LoadDebugHelp() {
  HMODULE module = LoadDebugHelpLibrary();
  if (!module) return;

  bool complete = true;
  for (const char* name : kRequiredDebugHelpFunctions)
    if (!GetProcAddress(module, name)) complete = false;
  if (!complete) {
    FreeLibrary(module);
    return;
  }
  debugHelp_ = module;
  dumpFunction_ = reinterpret_cast<MiniDumpWriteDumpFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "MiniDumpWriteDump")));
}

// MiniDumpWriteDump starts the symbol handler itself when nobody has, and
// Wine's then loads the debug information of every module on the spot: about
// 2 s of a crash in the service, before the process can end and its client
// start it again. Started beforehand with deferred loads, the same dump takes
// a small part of that. On Windows neither call reads any debug information.
void CCrashHandler::PrepareSymbolHandler() {
  if (!debugHelp_ || !dumpFunction_) return;
  using SetOptions = DWORD(WINAPI*)(DWORD);
  using Initialize = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
  const auto setOptions = reinterpret_cast<SetOptions>(reinterpret_cast<void*>(GetProcAddress(debugHelp_,
                                                                                              "SymSetOptions")));
  const auto initialize = reinterpret_cast<Initialize>(reinterpret_cast<void*>(GetProcAddress(debugHelp_,
                                                                                              "SymInitialize")));
  if (!setOptions || !initialize) return;
  setOptions(SYMOPT_DEFERRED_LOADS);
  initialize(GetCurrentProcess(), nullptr, FALSE);
}

void CCrashHandler::FixDumpDirectory() {
  HMODULE errtrap = GetModuleHandleA("ERRTRAP");
  char path[MAX_PATH] = "";
  GetModuleFileNameA(errtrap, path, MAX_PATH);
  path[MAX_PATH - 1] = '\0';
  if (char* slash = std::strrchr(path, '\\')) *slash = '\0';
  std::strncpy(DumpDirectory, path, MAX_PATH - 1);
  DumpDirectory[MAX_PATH - 1] = '\0';
  const size_t length = std::strlen(DumpDirectory);
  if (length > 0 && DumpDirectory[length - 1] == '\\') DumpDirectory[length - 1] = '\0';
}

void CCrashHandler::FixUploaderPath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  uploaderPath_.clear();
  if (length == 0 || length >= path.size()) return;
  path.resize(length);
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return;
  uploaderPath_ = path.substr(0, slash) + L"\\FaultSender.exe";
}
