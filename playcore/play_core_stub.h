// The playback bridge: loads AudioEngine.dll, owns the engine object, and is
// the engine's callback, turning each callback into a playback event.
#pragma once

#include "vq/audio_engine.h"

// final: deleted as its concrete type, and nothing derives from it.
class CPlayCoreStub final : public IMediaCallback {
 public:
  CPlayCoreStub();   // loads the engine and registers this bridge with it
  ~CPlayCoreStub();  // Uninitialize, then unloads the library
  CPlayCoreStub(const CPlayCoreStub&) = delete;
  CPlayCoreStub& operator=(const CPlayCoreStub&) = delete;

  // The engine of the bridge in g_pPlayCoreStub, or null.
  static IAudioEngine* GetEngine();

  void OnEvent1() override;
  void OnEvent2(uint8_t value) override;
  void OnEvent3() override;
  void OnEvent4() override;
  void OnEvent5() override;
  void OnEvent6(uint32_t value) override;
  void OnEvent7(IMediaInfo* info) override;
  void OnEvent8() override;
  void OnEvent9() override;
  void OnEvent10(uint32_t first, uint32_t second) override;
  void OnEvent11(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, const char* text) override;
  void OnEvent12() override;
  void OnEvent13() override;
  void OnEvent14() override;
  void OnEvent15() override;
  void OnEvent16(uint32_t value) override;
  void OnEvent17() override;
  void OnEvent18() override;
  void OnEvent19() override;
  void OnEvent21() override;

 private:
  void* m_hEngineModule = nullptr;
  IAudioEngine* m_pEngine = nullptr;
};
