// PlaybackDispatch with the input as a MSG_PLAYBACK payload, against the
// scripted engine and message center of the playback unit tests. Whatever
// the payload, the dispatcher makes at most one engine call, stores only a
// reply of a known form, announces only submitted items, and hands the
// engine blocks of the size it reads (the address sanitizer watches the
// engine's copies) that hold the payload's bytes or zeros, never stale memory.
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "playcore/play_core_stub.h"
#include "playcore/playback_dispatch.h"
#include "tests/playcore/playcore_fakes.h"

namespace {

// Blocks beyond this fail to allocate, as they would in the 32-bit service;
// the replay tests stay small and the huge lengths take the failure path.
constexpr size_t kLargestBlock = (1u << 20) + 2;

void* CappedBlock(size_t size) { return size <= kLargestBlock ? std::calloc(size, 1) : nullptr; }

// The media information the engine hands out for command 20, and the length
// of its reply: a u32 0, then 7 words, the 56-byte block, the flag, 2 words,
// the list (length word and 3 items), 5 words and the four texts "", "bc",
// "a", "def" with their terminators.
constexpr uint32_t kMediaInfoReplyLength = 4 + 28 + 56 + 1 + 8 + (4 + 12) + 20 + (1 + 3 + 2 + 4);

struct Bridge {
  ScriptedEngine engine;
  ScriptedMediaInfo info;
  CServiceMsgCenter center{CommandDispatchers{}};  // answers and sends; routes nothing
  CPlayCoreStub* stub = nullptr;

  Bridge() {
    info.listSet = true;
    info.list = {1, 2, 3};
    info.listCount = 3;
    info.texts = {{6, "a"}, {7, "bc"}, {8, "def"}, {9, ""}};
    engine.mediaInfo = &info;
    LibraryState().factoryResult = &engine;
    stub = new CPlayCoreStub();  // lives as long as the process
    g_pPlayCoreStub = stub;
    g_pMsgCenter = &center;
    g_allocateDataBlock = CappedBlock;
  }
};

Bridge& TheBridge() {
  static Bridge bridge;
  return bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bridge& bridge = TheBridge();
  ResetCenterState();
  bridge.engine.calls.clear();
  bridge.engine.lastData.clear();

  {
    ScriptedMessage message(Bytes(data, data + size));
    FUZZ_CHECK(PlaybackDispatch(&message) == VQ_S_OK, "a message with a payload is executed");

    const uint32_t code = size >= 4 ? vq::LoadLE32(data) : 0;
    const std::vector<std::string>& calls = bridge.engine.calls;
    FUZZ_CHECK(calls.size() <= 1, "one command makes at most one engine call");
    if (size < 4) FUZZ_CHECK(calls.empty(), "a payload without a code calls nothing");

    if (std::optional<Bytes> reply = message.Reply()) {
      FUZZ_CHECK(reply->size() == 4 || (code == 20 && reply->size() == kMediaInfoReplyLength),
                 "a reply is a result or the media information");
      FUZZ_CHECK(size >= 4, "a payload without a code gets no reply");
    }

    {
      std::lock_guard<std::mutex> lock(CenterState().mutex);
      for (const SentMessage& sent : CenterState().sent) {
        FUZZ_CHECK(code == 3, "only a submitted item is announced");
        FUZZ_CHECK(sent.type == MSG_PLAYBACK && sent.payload.size() == 8 && !sent.wantedReply,
                   "the announcement is event 20 and its tag");
        FUZZ_CHECK(vq::LoadLE32(sent.payload.data()) == 20, "the announcement is event 20");
      }
    }

    if (!calls.empty() && calls[0].compare(0, 12, "Request4098(") == 0) {
      // The block is the stated length and two zeros; its bytes are the
      // payload's when the payload holds all of them, else zeros.
      FUZZ_CHECK(size >= 12, "the engine gets a block only after a whole length field");
      const uint32_t length = vq::LoadLE32(data + 8);
      const Bytes& block = bridge.engine.lastData;
      FUZZ_CHECK(block.size() == static_cast<size_t>(length) + 2, "the block has the stated length");
      FUZZ_CHECK(block[length] == 0 && block[length + 1] == 0, "two zeros follow the data");
      const bool whole = size - 12 >= length;
      for (uint32_t i = 0; i < length; ++i)
        FUZZ_CHECK(block[i] == (whole ? data[12 + i] : 0), "the block holds no stale memory");
    }
  }
  FUZZ_CHECK(CenterState().liveReplyBuffers == 0, "every reply buffer was stored or freed");
  return 0;
}
