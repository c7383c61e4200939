// Scripted stand-ins for what the playback bridge talks to in native tests:
// the engine library (through the loading seam), the engine and its media
// information object, the incoming message, and the message center's sends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq/audio_engine.h"
#include "vq/callcenter.h"
#include "vq/hex_text.h"
#include "tests/support/message_base.h"
#include "tests/support/payload_bytes.h"

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t* data, size_t length) { return vq::HexText(data, length, vq::HexCase::kLower); }
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Every call is kept as one line, e.g. "Request7(5,6)".
class ScriptedEngine : public IAudioEngine {
 public:
  std::vector<std::string> calls;
  std::map<std::string, uint32_t> results;  // by operation name; default 0
  IMediaInfo* mediaInfo = nullptr;          // what QueryMediaInfo gives
  MediaItem lastItem;                       // copy of SubmitItem's record
  Bytes lastData;                           // copy of Request4098's block, length + 2 bytes
  IMediaCallback* callback = nullptr;
  size_t sentBeforeSubmit = 0;  // messages the center had sent when SubmitItem came

  uint32_t Initialize(IMediaCallback* cb, uint32_t a, uint32_t b, uint32_t c) override;
  uint32_t Uninitialize() override;
  uint32_t SubmitItem(MediaItem* item) override;
  uint32_t Request4() override { return Call("Request4()"); }
  uint32_t Request5() override { return Call("Request5()"); }
  uint32_t Request6(uint32_t v) override { return Call("Request6", {v}); }
  uint32_t Request7(uint32_t a, uint32_t b) override { return Call("Request7", {a, b}); }
  uint32_t Request8(uint32_t v) override { return Call("Request8", {v}); }
  uint32_t Request9(uint8_t v) override { return Call("Request9", {v}); }
  uint32_t Request10(float v) override;
  uint32_t Request11(uint32_t v) override { return Call("Request11", {v}); }
  uint32_t Request12(uint32_t* b) override { return Call("Request12", {b[0], b[1], b[2], b[3]}); }
  uint32_t Request13(uint32_t v) override { return Call("Request13", {v}); }
  uint32_t Request4096(uint32_t v) override { return Call("Request4096", {v}); }
  uint32_t Request4097() override { return Call("Request4097()"); }
  uint32_t Request4098(uint32_t first, uint8_t* data, int32_t length) override;
  uint32_t Request4099(uint32_t a, uint32_t b) override { return Call("Request4099", {a, b}); }
  uint32_t Request4100(uint32_t v) override { return Call("Request4100", {v}); }
  uint32_t Request14(uint32_t v) override { return Call("Request14", {v}); }
  uint32_t Request15(uint8_t* block) override;
  uint32_t Request16(uint32_t v) override { return Call("Request16", {v}); }
  uint32_t Request17(uint32_t v) override { return Call("Request17", {v}); }
  uint32_t Request18(uint32_t v) override { return Call("Request18", {v}); }
  uint32_t Request19() override { return Call("Request19()"); }
  uint32_t QueryMediaInfo(IMediaInfo** out) override;
  uint32_t Request21() override { return Call("Request21()"); }

 private:
  uint32_t Call(const std::string& line);
  uint32_t Call(const std::string& name, std::initializer_list<uint32_t> args);
};

// Getter results are settable; every getter call is logged by name.
class ScriptedMediaInfo : public IMediaInfo {
 public:
  std::vector<std::string> order;
  uint32_t words[22] = {};  // GetWordN returns words[N]
  uint8_t flag = 0;
  uint8_t block[56] = {};
  uint32_t percent = 0, percentSecond = 0;
  bool listSet = false;  // whether GetList16 sets its pointer
  std::vector<uint32_t> list;
  uint32_t listCount = 0;  // the count GetList16 reports
  // What each text getter writes into the buffer (N = 6..9), byte for byte,
  // terminator included only if the test puts one there.
  std::map<int, std::string> texts;

  uint32_t Reserved0() override { return Log("Reserved0", 0); }
  uint32_t GetWord1() override { return Log("GetWord1", words[1]); }
  uint8_t GetFlag2() override { return static_cast<uint8_t>(Log("GetFlag2", flag)); }
  void GetBlock3(uint8_t* block56) override;
  uint32_t GetWord4() override { return Log("GetWord4", words[4]); }
  uint32_t GetWord5() override { return Log("GetWord5", words[5]); }
  void GetText6(char* b, uint32_t c) override { Text(6, b, c); }
  void GetText7(char* b, uint32_t c) override { Text(7, b, c); }
  void GetText8(char* b, uint32_t c) override { Text(8, b, c); }
  void GetText9(char* b, uint32_t c) override { Text(9, b, c); }
  uint32_t GetWord10() override { return Log("GetWord10", words[10]); }
  uint32_t GetWord11() override { return Log("GetWord11", words[11]); }
  uint32_t GetWord12() override { return Log("GetWord12", words[12]); }
  uint32_t GetWord13() override { return Log("GetWord13", words[13]); }
  uint32_t GetWord14() override { return Log("GetWord14", words[14]); }
  uint32_t GetWord15() override { return Log("GetWord15", words[15]); }
  void GetList16(const uint32_t** items, uint32_t* count) override;
  uint32_t GetWord17() override { return Log("GetWord17", words[17]); }
  uint32_t Reserved18() override { return Log("Reserved18", 0); }
  uint32_t GetWord19() override { return Log("GetWord19", words[19]); }
  void GetPercent20(uint32_t* p, uint32_t* s) override;
  uint32_t GetWord21() override { return Log("GetWord21", words[21]); }

 private:
  uint32_t Log(const char* name, uint32_t value) {
    order.push_back(name);
    return value;
  }
  void Text(int n, char* buffer, uint32_t capacity);
};

// An incoming message over a payload; the reply slots point into it.
class ScriptedMessage : public TestMessageBase {
 public:
  explicit ScriptedMessage(const Bytes& payload, bool withDescriptor = true);
  ~ScriptedMessage();
  MessageDescriptor descriptor = {};
  bool withDescriptor;
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  // The reply bytes, or nothing when the dispatcher stored none.
  std::optional<Bytes> Reply() const;

  VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) override;

 private:
  Bytes payload_;
};

// What the message center's seam saw and how it behaves.
struct SentMessage {
  uint32_t type;
  Bytes payload;
  bool wantedReply;
};
struct FakeCenterState {
  std::mutex mutex;
  std::vector<SentMessage> sent;
  bool refuseReplyBuffers = false;
  int liveReplyBuffers = 0;  // handed out by AllocReply, not yet freed
};
FakeCenterState& CenterState();
void ResetCenterState();

// The loading seam: what the "library" holds, and the order of events.
struct FakeLibraryState {
  bool libraryPresent = true;
  bool exportPresent = true;
  IAudioEngine* factoryResult = nullptr;
  std::vector<std::string> events;  // "load", "find", "factory", "free"
};
FakeLibraryState& LibraryState();
