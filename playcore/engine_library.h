// How the bridge reaches the engine library. The Win32 form lives in
// engine_library_win.cpp; native tests supply their own definitions.
#pragma once

#include "vq/audio_engine.h"

// Loads AudioEngine.dll from the executable's folder or the system folder
// only; null when it is not there or does not load.
void* LoadEngineLibrary();
// The library's GetAudioEngine export, or null.
GetAudioEngineFn FindEngineFactory(void* module);
void FreeEngineLibrary(void* module);
