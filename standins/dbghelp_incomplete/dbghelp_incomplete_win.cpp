// Debug-help libraries that try the crash handler in three ways, built from
// this one file:
//   dbghelp_incomplete         lacks SymEnumSymbols: the handler must release
//                              it and write empty dumps
//   dbghelp_without_minidump   (DBGHELP_WITHOUT_MINIDUMP) has the eleven names
//                              the handler checks but no MiniDumpWriteDump: the
//                              handler keeps it and writes empty dumps
//   dbghelp_slow_start         (DBGHELP_SLOW_START) has every name, and its
//                              SymInitialize runs in the library for a second
//                              before it succeeds, as the system's does while
//                              it walks a large process's modules, and its
//                              MiniDumpWriteDump stays in it for a minute: the
//                              handler must not release it while either runs
// Every other export records its call and does nothing.
//
// The journal %VQ_STANDIN_DIR%\dbghelp.journal records "Loaded <path>" and
// "Unloaded" as the library comes and goes ("Unloaded at exit" when it was
// still loaded as the process ended), and the name of every function
// called; the slow ones also record "<name> returns" as they return.
#include <windows.h>

#include <string>

#include "standin_journal.h"

namespace {

void Record(const std::string& line) {
  standin::Journal journal("dbghelp");
  journal.Record(line);
}

BOOL NotDone(const char* name) {
  Record(name);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

#if defined(DBGHELP_SLOW_START)
// Waits in this library's own code: released meanwhile, the caller would
// return into memory that is gone.
void StayInLibrary(DWORD ms) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) Sleep(1);
}
#endif

}  // namespace

extern "C" {

BOOL WINAPI SymCleanup(HANDLE) { return NotDone("SymCleanup"); }
DWORD WINAPI SymSetOptions(DWORD options) {
  Record("SymSetOptions");
  return options;
}
BOOL WINAPI SymInitialize(HANDLE, const char*, BOOL) {
#if defined(DBGHELP_SLOW_START)
  Record("SymInitialize");
  StayInLibrary(1000);
  Record("SymInitialize returns");
  return TRUE;
#else
  return NotDone("SymInitialize");
#endif
}
BOOL WINAPI SymSetContext(HANDLE, void*, void*) { return NotDone("SymSetContext"); }
BOOL WINAPI SymGetLineFromAddr64(HANDLE, DWORD64, DWORD*, void*) { return NotDone("SymGetLineFromAddr64"); }
BOOL WINAPI SymFromAddr(HANDLE, DWORD64, DWORD64*, void*) { return NotDone("SymFromAddr"); }
BOOL WINAPI StackWalk64(DWORD, HANDLE, HANDLE, void*, void*, void*, void*, void*, void*) {
  return NotDone("StackWalk64");
}
void* WINAPI SymFunctionTableAccess64(HANDLE, DWORD64) {
  NotDone("SymFunctionTableAccess64");
  return nullptr;
}
DWORD64 WINAPI SymGetModuleBase64(HANDLE, DWORD64) {
  NotDone("SymGetModuleBase64");
  return 0;
}
BOOL WINAPI SymGetTypeInfo(HANDLE, DWORD64, ULONG, int, void*) { return NotDone("SymGetTypeInfo"); }
#if defined(DBGHELP_WITHOUT_MINIDUMP) || defined(DBGHELP_SLOW_START)
BOOL WINAPI SymEnumSymbols(HANDLE, ULONG64, const char*, void*, void*) { return NotDone("SymEnumSymbols"); }
#endif
#if defined(DBGHELP_SLOW_START)
BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE, int, void*, void*, void*) {
  Record("MiniDumpWriteDump");
  StayInLibrary(60000);  // longer than anyone waits for a dump at the process's end
  return NotDone("MiniDumpWriteDump returns");
}
#elif !defined(DBGHELP_WITHOUT_MINIDUMP)
BOOL WINAPI MiniDumpWriteDump(HANDLE, DWORD, HANDLE, int, void*, void*, void*) {
  return NotDone("MiniDumpWriteDump");
}
#endif

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(self, path, MAX_PATH);
    Record(std::string("Loaded ") + path);
  } else if (reason == DLL_PROCESS_DETACH) {
    // Released by FreeLibrary, or still loaded when the process ended.
    Record(reserved ? "Unloaded at exit" : "Unloaded");
  }
  return TRUE;
}

}  // extern "C"
