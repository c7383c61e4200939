// The control messages: liveness, shutdown, client exiting. Their payloads
// are empty; the replies of the first two are a status byte and three zero
// bytes, exactly, read through the protocol description.
#include "client_internal.h"
#include "vq/service_protocol.h"

namespace vq {
namespace {

Result<bool> StatusReply(Client& client, uint32_t type) {
  Result<RawReply> raw = client.SendRaw(type, {}, true);
  Result<bool> result;
  result.error = raw.error;
  result.status = raw.status;
  result.detail = raw.detail;
  if (!raw) return result;
  if (!raw.value.hasReply) {
    result.error = ClientError::kNoReply;
    return result;
  }
  // The reply as the protocol description has it: the status byte, then
  // three bytes that are zero.
  const std::vector<uint8_t>& bytes = raw.value.bytes;
  const protocol::MessageDesc* desc = protocol::FindMessage(type, protocol::Kind::kControl, 0);
  const protocol::Decoded reply = protocol::DecodeReply(*desc, bytes.data(), static_cast<uint32_t>(bytes.size()));
  bool zeros = reply.Complete();
  if (zeros)
    for (uint8_t b : reply.fields[1].value.bytes) zeros = zeros && b == 0;
  if (!zeros) {
    result.error = ClientError::kBadReply;
    result.detail = "a reply of " + std::to_string(bytes.size()) + " bytes where a status byte and " +
                    "three zero bytes belong";
    return result;
  }
  result.value = reply.fields[0].value.number == kReplyAlive;
  return result;
}

}  // namespace

Result<bool> Client::QueryAlive() { return StatusReply(*this, MSG_QUERY_ALIVE); }

Result<bool> Client::Shutdown() { return StatusReply(*this, MSG_SHUTDOWN); }

Result<Done> Client::AnnounceExiting() {
  // One-way: the service never replies to it.
  Result<RawReply> raw = SendRaw(MSG_CLIENT_EXITING, {}, false);
  Result<Done> result;
  result.error = raw.error;
  result.status = raw.status;
  result.detail = raw.detail;
  return result;
}

}  // namespace vq
