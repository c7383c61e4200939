// The client library's reading of what the service sends: byte 0 chooses
// the path, the rest is the bytes that arrive.
//   0, 1: an event of type 2 or 1, delivered as the call-center library
//         delivers it, decoded into its callback or refused as undecoded;
//   2:    byte 1 chooses a typed call, the rest is its reply.
// No input may read past the bytes, crash, or hand a callback fields of an
// event that was not whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tests/msgcenter/scripted_call_center.h"
#include "vq/client.h"

namespace {

// Counts what came; an event is either decoded or undecoded, never both.
class CountingEvents : public vq::ClientEvents {
 public:
  int raw = 0, undecoded = 0;
  void OnRawEvent(uint32_t, const uint8_t*, uint32_t) override { ++raw; }
  void OnUndecodedEvent(uint32_t, const std::vector<uint8_t>&, const std::string& reason) override {
    FUZZ_CHECK(!reason.empty(), "an undecoded event without a reason");
    ++undecoded;
  }
};

void Reply(vq::Client& client, uint8_t which) {
  switch (which % 8) {
    case 0: (void)client.QueryAlive(); break;
    case 1: (void)client.SetVolume(0.5f); break;
    case 2: (void)client.QueryMediaInfo(); break;
    case 3: (void)client.StartDownload({1, 2}, "a", 0, 0, 4, 0, false, "b"); break;
    case 4: (void)client.GetResourceInfo({1, 2}, "q"); break;
    case 5: (void)client.Request12({1, 2, 3, 4}); break;  // a command without a reply
    case 6: (void)client.SubmitItem(vq::ItemRecord(), 1); break;
    default: (void)client.Shutdown(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ScriptedCallCenter center;
  vq::ClientSettings settings;
  settings.callCenter = &center;
  settings.linkWaitMs = 0;
  CountingEvents events;
  const uint8_t path = data[0] % 3;
  if (path == 2) {
    if (size < 2) return 0;
    center.channel.replyBytes = std::vector<uint8_t>(data + 2, data + size);
    vq::Client client(settings);
    client.Open(&events);
    Reply(client, data[1]);
  } else {
    vq::Client client(settings);
    client.Open(&events);
    const ExactCopy payload(data + 1, size - 1);
    ScriptedMessage message(path == 0 ? 2 : 1, false);
    message.descriptor.payload = payload.Size() ? payload.Data() : nullptr;
    message.descriptor.payloadLength = payload.Size();
    center.openCallback->OnMessage(&message);
    FUZZ_CHECK(events.raw == 1, "every message is seen once");
  }
  FUZZ_CHECK(center.OutstandingBuffers() == 0, "a reply buffer was not given back");
  return 0;
}
