// Interfaces of the playback engine AudioEngine.dll, as the service calls them.
// The engine's interfaces are plain C++ virtual tables: the engine calls the
// callback by slot, and the service calls the engine by slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq/basic_types.h"
#include "vq/vqdatadef.h"

// The item record of playback command 3: a fixed 8748-byte image, little-endian.
struct MediaItem {
  uint32_t word0;
  uint32_t word1;
  uint32_t word2;
  uint8_t text0[512];
  Sign sign;
  uint8_t text1[512];
  uint32_t word3;
  uint32_t word4;
  uint32_t word5;
  uint32_t word6;
  uint32_t word7;
  uint8_t text2[512];
  uint8_t text3[512];
  uint8_t text4[512];
  uint8_t text5[2046];
  uint8_t text6[4096];
  uint8_t padding[2];  // brings word8 back onto a multiple of 4; never copied
  uint32_t word8;
};
static_assert(sizeof(MediaItem) == 8748, "MediaItem is 8748 bytes");
static_assert(offsetof(MediaItem, text0) == 12, "text0");
static_assert(offsetof(MediaItem, sign) == 524, "sign");
static_assert(offsetof(MediaItem, text1) == 532, "text1");
static_assert(offsetof(MediaItem, word3) == 1044, "word3");
static_assert(offsetof(MediaItem, word7) == 1060, "word7");
static_assert(offsetof(MediaItem, text2) == 1064, "text2");
static_assert(offsetof(MediaItem, text3) == 1576, "text3");
static_assert(offsetof(MediaItem, text4) == 2088, "text4");
static_assert(offsetof(MediaItem, text5) == 2600, "text5");
static_assert(offsetof(MediaItem, text6) == 4646, "text6");
static_assert(offsetof(MediaItem, padding) == 8742, "padding");
static_assert(offsetof(MediaItem, word8) == 8744, "word8");

// The engine's media information object; owned by the engine, never released
// by the service. Slots 0 and 18 are not called by the service.
struct IMediaInfo {
  virtual uint32_t Reserved0() = 0;
  virtual uint32_t GetWord1() = 0;
  virtual uint8_t GetFlag2() = 0;
  virtual void GetBlock3(uint8_t* block56) = 0;
  virtual uint32_t GetWord4() = 0;
  virtual uint32_t GetWord5() = 0;
  virtual void GetText6(char* buffer, uint32_t capacity) = 0;
  virtual void GetText7(char* buffer, uint32_t capacity) = 0;
  virtual void GetText8(char* buffer, uint32_t capacity) = 0;
  virtual void GetText9(char* buffer, uint32_t capacity) = 0;
  virtual uint32_t GetWord10() = 0;
  virtual uint32_t GetWord11() = 0;
  virtual uint32_t GetWord12() = 0;
  virtual uint32_t GetWord13() = 0;
  virtual uint32_t GetWord14() = 0;
  virtual uint32_t GetWord15() = 0;
  virtual void GetList16(const uint32_t** items, uint32_t* count) = 0;
  virtual uint32_t GetWord17() = 0;
  virtual uint32_t Reserved18() = 0;
  virtual uint32_t GetWord19() = 0;
  virtual void GetPercent20(uint32_t* percent, uint32_t* second) = 0;
  virtual uint32_t GetWord21() = 0;
};

// The engine's callback interface: twenty operations, no destructor. Each is
// named after the playback event it becomes; slot 19 becomes event 21.
struct IMediaCallback {
  virtual void OnEvent1() = 0;                                  // slot 0
  virtual void OnEvent2(uint8_t value) = 0;                     // slot 1
  virtual void OnEvent3() = 0;                                  // slot 2
  virtual void OnEvent4() = 0;                                  // slot 3
  virtual void OnEvent5() = 0;                                  // slot 4
  virtual void OnEvent6(uint32_t value) = 0;                    // slot 5
  virtual void OnEvent7(IMediaInfo* info) = 0;                  // slot 6
  virtual void OnEvent8() = 0;                                  // slot 7
  virtual void OnEvent9() = 0;                                  // slot 8
  virtual void OnEvent10(uint32_t first, uint32_t second) = 0;  // slot 9
  virtual void OnEvent11(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                         const char* text) = 0;  // slot 10
  virtual void OnEvent12() = 0;                  // slot 11
  virtual void OnEvent13() = 0;                  // slot 12
  virtual void OnEvent14() = 0;                  // slot 13
  virtual void OnEvent15() = 0;                  // slot 14
  virtual void OnEvent16(uint32_t value) = 0;    // slot 15
  virtual void OnEvent17() = 0;                  // slot 16
  virtual void OnEvent18() = 0;                  // slot 17
  virtual void OnEvent19() = 0;                  // slot 18
  virtual void OnEvent21() = 0;                  // slot 19
};

// The engine object. Every operation returns a 32-bit result.
struct IAudioEngine {
  virtual uint32_t Initialize(IMediaCallback* callback, uint32_t a, uint32_t b, uint32_t c) = 0;  // 0
  virtual uint32_t Uninitialize() = 0;                                                            // 1
  virtual uint32_t SubmitItem(MediaItem* item) = 0;                                               // 2
  virtual uint32_t Request4() = 0;                                                                // 3
  virtual uint32_t Request5() = 0;                                                                // 4
  virtual uint32_t Request6(uint32_t value) = 0;                                                  // 5
  virtual uint32_t Request7(uint32_t first, uint32_t second) = 0;                                 // 6
  virtual uint32_t Request8(uint32_t value) = 0;                                                  // 7
  virtual uint32_t Request9(uint8_t value) = 0;                                                   // 8
  virtual uint32_t Request10(float value) = 0;                                                    // 9
  virtual uint32_t Request11(uint32_t value) = 0;                                                 // 10
  virtual uint32_t Request12(uint32_t* block4) = 0;                                               // 11
  virtual uint32_t Request13(uint32_t value) = 0;                                                 // 12
  virtual uint32_t Request4096(uint32_t value) = 0;                                               // 13
  virtual uint32_t Request4097() = 0;                                                             // 14
  virtual uint32_t Request4098(uint32_t first, uint8_t* data, int32_t length) = 0;                // 15
  virtual uint32_t Request4099(uint32_t first, uint32_t second) = 0;                              // 16
  virtual uint32_t Request4100(uint32_t value) = 0;                                               // 17
  virtual uint32_t Request14(uint32_t value) = 0;                                                 // 18
  virtual uint32_t Request15(uint8_t* block56) = 0;                                               // 19
  virtual uint32_t Request16(uint32_t value) = 0;                                                 // 20
  virtual uint32_t Request17(uint32_t value) = 0;                                                 // 21
  virtual uint32_t Request18(uint32_t value) = 0;                                                 // 22
  virtual uint32_t Request19() = 0;                                                               // 23
  virtual uint32_t QueryMediaInfo(IMediaInfo** out) = 0;                                          // 24
  virtual uint32_t Request21() = 0;                                                               // 25
};

// The library's only export the service looks up.
typedef IAudioEngine* (*GetAudioEngineFn)();
extern "C" {
#if defined(AUDIOENGINE_BUILD)
VQ_DLLEXPORT IAudioEngine* GetAudioEngine();
#endif
}
