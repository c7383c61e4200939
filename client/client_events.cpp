// Events from the service, decoded through the protocol description and
// handed to their callbacks. An event that is not whole, or carries bytes
// after its last field, goes to OnUndecodedEvent instead: the service sends
// every event complete, so anything else did not come from it as it is.
#include <atomic>
#include <new>

#include "client_internal.h"
#include "vq/service_protocol.h"

namespace vq {
namespace {

SignWords SignOf(const protocol::Field& field) { return {field.value.number, field.value.second}; }

// The callback of a playback event; false for a code without one.
bool Playback(ClientEvents& e, uint32_t code, const std::vector<protocol::Field>& f) {
  auto number = [&](size_t i) { return f[i].value.number; };
  switch (code) {
    case 1: e.OnPlaybackEvent1(); return true;
    case 2: e.OnPlaybackEvent2(static_cast<uint8_t>(number(0))); return true;
    case 3: e.OnPlaybackEvent3(); return true;
    case 4: e.OnPlaybackEvent4(); return true;
    case 5: e.OnPlaybackEvent5(); return true;
    case 6: e.OnPlaybackEvent6(number(0)); return true;
    case 7: e.OnMediaInfoEvent(MediaInfoFrom(f[0].value.members)); return true;
    case 8: e.OnPlaybackEvent8(); return true;
    case 9: e.OnPlaybackEvent9(); return true;
    case 10: e.OnPlaybackEvent10(number(0), number(1)); return true;
    case 11: e.OnPlaybackEvent11({number(0), number(1), number(2), number(3)}, f[4].value.text); return true;
    case 12: e.OnPlaybackEvent12(); return true;
    case 13: e.OnPlaybackEvent13(); return true;
    case 14: e.OnPlaybackEvent14(); return true;
    case 15: e.OnPlaybackEvent15(); return true;
    case 16: e.OnPlaybackEvent16(number(0)); return true;
    case 17: e.OnPlaybackEvent17(); return true;
    case 18: e.OnPlaybackEvent18(); return true;
    case 19: e.OnPlaybackEvent19(); return true;
    case 20: e.OnItemSubmitted(number(0)); return true;
    case 21: e.OnServiceStarted(); return true;
    default: return false;
  }
}

bool Download(ClientEvents& e, const protocol::MessageDesc& message, const std::vector<protocol::Field>& f) {
  auto number = [&](size_t i) { return f[i].value.number; };
  switch (message.code) {
    case 1: e.OnDownloadEvent1(SignOf(f[0]), f[1].value.text, number(2)); return true;
    case 2: e.OnDownloadEvent2(SignOf(f[0])); return true;
    case 3: e.OnDownloadEvent3(SignOf(f[0]), number(1)); return true;
    case 4: e.OnDownloadEvent4(SignOf(f[0]), number(1), number(2), number(3)); return true;
    case 5:
      if (message.fieldCount == 1) e.OnDownloadEvent5(SignOf(f[0]));
      else e.OnDownloadEvent5Pair(SignOf(f[0]), SignOf(f[1]), f[2].value.text);
      return true;
    default: return false;
  }
}

// A Decoded lent out of a small process-wide set for one event, and given
// back after it.
class SpareDecoded {
 public:
  SpareDecoded() {
    for (auto& slot : slots_)
      if ((taken_ = slot.exchange(nullptr, std::memory_order_acquire))) return;
    taken_ = new (std::nothrow) protocol::Decoded;
  }
  ~SpareDecoded() {
    if (!taken_) return;
    for (auto& slot : slots_) {
      protocol::Decoded* empty = nullptr;
      if (slot.compare_exchange_strong(empty, taken_, std::memory_order_release)) return;
    }
    delete taken_;
  }
  SpareDecoded(const SpareDecoded&) = delete;
  SpareDecoded& operator=(const SpareDecoded&) = delete;
  protocol::Decoded& Get() { return taken_ ? *taken_ : fresh_; }

 private:
  static constexpr size_t kSlots = 8;
  static std::atomic<protocol::Decoded*> slots_[kSlots];
  protocol::Decoded* taken_ = nullptr;
  protocol::Decoded fresh_;  // when no memory is left for a kept one
};

std::atomic<protocol::Decoded*> SpareDecoded::slots_[SpareDecoded::kSlots] = {};

}  // namespace

void DeliverEvent(ClientEvents& events, uint32_t type, const uint8_t* payload, uint32_t length) {
  events.OnRawEvent(type, payload, length);
  // Decodes into a Decoded taken from a few kept for the purpose, so that
  // their memory serves from one event to the next; when every one is in use
  // (many deliveries at once) a fresh one serves. No thread-local storage:
  // the delivering threads belong to the call-center library and end at its
  // will, and per-thread objects of this module would be torn down in their
  // exit path.
  SpareDecoded spare;
  protocol::Decoded& decoded = spare.Get();
  protocol::Decode(type, protocol::Direction::kToClient, payload, length, &decoded);
  std::string reason;
  if (!decoded.message) {
    reason = protocol::FormatText(decoded);  // "unknown code=22", "no code", ...
  } else if (!decoded.missing.empty()) {
    reason = std::string(decoded.message->name) + " ends before " + decoded.missing;
  } else if (decoded.extra) {
    reason = std::string(decoded.message->name) + " has " + std::to_string(decoded.extra) + " bytes too many";
  } else if (type == MSG_PLAYBACK ? Playback(events, decoded.code, decoded.fields)
                                  : type == MSG_DOWNLOAD && Download(events, *decoded.message, decoded.fields)) {
    return;
  } else {
    reason = "no callback for " + protocol::FormatText(decoded);
  }
  events.OnUndecodedEvent(type, std::vector<uint8_t>(payload, payload + (payload ? length : 0)), reason);
}

}  // namespace vq
