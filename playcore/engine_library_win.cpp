#include "engine_library.h"

#include <windows.h>

void* LoadEngineLibrary() {
  // Only the service's own folder and the system folder: a DLL of the same
  // name planted in the current directory or on PATH is never loaded.
  return LoadLibraryExA("AudioEngine.dll", nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

GetAudioEngineFn FindEngineFactory(void* module) {
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), "GetAudioEngine");
  return reinterpret_cast<GetAudioEngineFn>(reinterpret_cast<void*>(proc));
}

void FreeEngineLibrary(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
