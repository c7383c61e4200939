#include "play_core_stub.h"

#include "engine_library.h"
#include "common/service_globals.h"

CPlayCoreStub::CPlayCoreStub() {
  m_hEngineModule = LoadEngineLibrary();
  if (!m_hEngineModule) return;
  // Without the export the library stays loaded until destruction.
  GetAudioEngineFn factory = FindEngineFactory(m_hEngineModule);
  if (!factory) return;
  m_pEngine = factory();
  // The result is not looked at: an engine that refuses is still used.
  if (m_pEngine) m_pEngine->Initialize(this, 0, 0, 0);
}

CPlayCoreStub::~CPlayCoreStub() {
  // The engine ends before its code is unloaded.
  if (m_pEngine) m_pEngine->Uninitialize();
  m_pEngine = nullptr;
  if (m_hEngineModule) FreeEngineLibrary(m_hEngineModule);
  m_hEngineModule = nullptr;
}

IAudioEngine* CPlayCoreStub::GetEngine() {
  CPlayCoreStub* stub = g_pPlayCoreStub.load();
  return stub ? stub->m_pEngine : nullptr;
}
