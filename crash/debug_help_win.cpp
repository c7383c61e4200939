/*
 * Tries DBGHELP.DLL by full path beside the executable, then in the system directory. Each success
 * adds a library reference, which the caller releases with FreeLibrary.
 */
#include "debug_help_win.h"

#include <string>

HMODULE LoadDebugHelpLibrary() {
  char executable[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, executable, MAX_PATH);
  executable[MAX_PATH - 1] = '\0';
  std::string besideExecutable = executable;
  const size_t slash = besideExecutable.find_last_of('\\');
  if (slash != std::string::npos) besideExecutable.resize(slash);
  besideExecutable += "\\DBGHELP.DLL";
  HMODULE module = LoadLibraryA(besideExecutable.c_str());
  if (!module) module = LoadLibraryExA("DBGHELP.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) {
    // Systems without the search flags refuse them: name the file in full.
    char system[MAX_PATH] = "";
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    // Zero means failure; a buffer too small returns the size needed, so a length of MAX_PATH or
    // more means no path was written.
    if (length > 0 && length < MAX_PATH) {
      const std::string path = std::string(system) + "\\DBGHELP.DLL";
      module = LoadLibraryA(path.c_str());
    }
  }
  return module;
}
