// Link-time stand-ins for everything the download bridge calls outside
// itself: the netfetch and VqMV exports, YL_Log, PostToControlWindow and the
// message center's send and reply-buffer operations. Each call is recorded
// as one line in Seams().calls, in the order it happened.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vq/netfetch.h"
#include "tests/support/message_base.h"
#include "vq/vqmv.h"

struct SentMessage {
  uint32_t type;
  std::vector<uint8_t> bytes;
  bool wantsReply;
};

struct SeamState {
  std::vector<std::string> calls;
  std::vector<SentMessage> sent;
  std::vector<std::string> logFormats;  // the raw format of each YL_Log call

  // What the seams hand back.
  int32_t startDownResult = 0;
  int32_t startP2PResult = 1;
  uint32_t resInfoNumber = 0;
  std::string resInfoText;
  bool refuseReply = false;

  // What CallEx received: the block's bytes and address.
  std::vector<uint8_t> callExBlock;
  const void* callExAddress = nullptr;
  P2PStatusCallback statusCallback = nullptr;

  // Reply buffers handed out by AllocReply (owned here).
  std::vector<std::vector<uint8_t>> replyBuffers;
};

SeamState& Seams();
// Clears every record and puts the results back to their defaults.
void ResetSeams();

// One incoming message: the payload lies in a heap block of exactly its
// length, so a read past its end is caught by the address sanitizer.
class FakeMessage : public TestMessageBase {
 public:
  explicit FakeMessage(const std::vector<uint8_t>& payload)
      : payload_(new uint8_t[payload.size() ? payload.size() : 1]) {
    if (!payload.empty()) std::memcpy(payload_.get(), payload.data(), payload.size());
    std::memset(&descriptor_, 0, sizeof descriptor_);
    descriptor_.type = 1;
    descriptor_.payload = payload_.get();
    descriptor_.payloadLength = static_cast<uint32_t>(payload.size());
    descriptor_.replyBuffer = &reply_;
    descriptor_.replyLength = &replyLength_;
  }

  VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) override {
    *out = giveDescriptor ? &descriptor_ : nullptr;
    return 0;
  }

  std::vector<uint8_t> Reply() const {
    return reply_ ? std::vector<uint8_t>(reply_, reply_ + replyLength_) : std::vector<uint8_t>();
  }
  bool HasReply() const { return reply_ != nullptr; }
  uint32_t ReplyLength() const { return replyLength_; }
  MessageDescriptor& Descriptor() { return descriptor_; }
  const uint8_t* Payload() const { return payload_.get(); }

  bool giveDescriptor = true;

 private:
  std::unique_ptr<uint8_t[]> payload_;
  MessageDescriptor descriptor_;
  uint8_t* reply_ = nullptr;
  uint32_t replyLength_ = 0;
};
