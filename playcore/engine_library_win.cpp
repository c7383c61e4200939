#include "engine_library.h"

#include <windows.h>

#include "common/os_error_win.h"

void* LoadEngineLibrary() {
  // Only the service's own folder and the system folder: a DLL of the same
  // name planted in the current directory or on PATH is never loaded.
  HMODULE module = LoadLibraryExA("AudioEngine.dll", nullptr,
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) LogOsError("LoadLibraryEx", "AudioEngine.dll", GetLastError());
  return module;
}

GetAudioEngineFn FindEngineFactory(void* module) {
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), "GetAudioEngine");
  if (!proc) LogOsError("GetProcAddress", "GetAudioEngine in AudioEngine.dll", GetLastError());
  return reinterpret_cast<GetAudioEngineFn>(reinterpret_cast<void*>(proc));
}

void FreeEngineLibrary(void* module) {
  if (!FreeLibrary(static_cast<HMODULE>(module))) LogOsError("FreeLibrary", "AudioEngine.dll", GetLastError());
}
