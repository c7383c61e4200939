// DownloadDispatch with the input as a MSG_DOWNLOAD payload, against the
// engine exports and message center of the download unit tests. Whatever
// the payload, the dispatcher makes at most one engine call, stores only a
// reply of a known form, and hands CallEx exactly the rest of the payload.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/download_dispatch.h"
#include "p2p/p2p_stub.h"
#include "tests/p2p/p2p_seams.h"
#include "tests/support/message_base.h"

namespace {

const char kResInfoText[] = "resource info";

// A download message over an exact copy of the payload.
class FuzzMessage : public TestMessageBase {
 public:
  FuzzMessage(const uint8_t* data, size_t size) : payload_(data, size) {
    std::memset(&descriptor_, 0, sizeof descriptor_);
    descriptor_.type = MSG_DOWNLOAD;
    descriptor_.payload = payload_.Data();
    descriptor_.payloadLength = payload_.Size();
    descriptor_.replyBuffer = &reply;
    descriptor_.replyLength = &replyLength;
  }
  VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) override {
    *out = &descriptor_;
    return 0;
  }
  const uint8_t* Payload() const { return payload_.Data(); }
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;

 private:
  ExactCopy payload_;
  MessageDescriptor descriptor_;
};

struct Bridge {
  CServiceMsgCenter center{CommandDispatchers{}};  // answers and sends; routes nothing
  CP2PStub stub;
  Bridge() {
    g_pMsgCenter = &center;
    g_pP2PStub = &stub;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge bridge;
  ResetSeams();
  Seams().resInfoNumber = 77;
  Seams().resInfoText = kResInfoText;

  FuzzMessage message(data, size);
  FUZZ_CHECK(DownloadDispatch(&message) == VQ_S_OK, "a message with a payload is executed");
  const uint32_t code = size >= 4 ? vq::LoadLE32(data) : 0;

  std::vector<std::string> engineCalls;
  for (const std::string& line : Seams().calls)
    if (line.compare(0, 11, "AllocReply ") != 0) engineCalls.push_back(line);
  FUZZ_CHECK(engineCalls.size() <= 1, "one command makes at most one engine call");
  if (size < 4) FUZZ_CHECK(engineCalls.empty(), "a payload without a code calls nothing");
  FUZZ_CHECK(Seams().sent.empty(), "a command sends nothing to the client");

  if (message.reply) {
    // StartDown's result byte, or GetResInfo's number and text.
    const uint32_t resInfoLength = 4 + sizeof kResInfoText;
    FUZZ_CHECK((code == 5 && message.replyLength == 1) || (code == 8 && message.replyLength == resInfoLength),
               "a reply is a result byte or the resource information");
    if (code == 8) {
      FUZZ_CHECK(vq::LoadLE32(message.reply) == 77 &&
                     std::memcmp(message.reply + 4, kResInfoText, sizeof kResInfoText) == 0,
                 "the resource information is the engine's");
    }
  }

  if (!engineCalls.empty() && engineCalls[0].compare(0, 7, "CallEx ") == 0) {
    const std::vector<uint8_t>& block = Seams().callExBlock;
    FUZZ_CHECK(block.size() == size - 4 && std::equal(block.begin(), block.end(), data + 4),
               "CallEx gets the rest of the payload");
    const uintptr_t address = reinterpret_cast<uintptr_t>(Seams().callExAddress);
    const uintptr_t payload = reinterpret_cast<uintptr_t>(message.Payload());
    FUZZ_CHECK(address < payload || address >= payload + size, "CallEx gets a copy, not the library's payload");
  }
  return 0;
}
