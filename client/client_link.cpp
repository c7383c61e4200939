// The link of the client library: the client end of the call-center channel,
// the wait for the link, the statuses turned into errors, the answer to the
// service's liveness query and the hand-over of events to ClientEvents.
// Portable: the call-center library comes in through its interfaces.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "vq/sync.h"

#include "client_internal.h"
#include "vq/callcenter.h"
#include "vq/client.h"
#include "vq/service_protocol.h"

namespace vq {

const char* ClientErrorText(ClientError error) {
  switch (error) {
    case ClientError::kNone: return "done";
    case ClientError::kNotOpen: return "the client is not open";
    case ClientError::kNotLinked: return "the service is not there";
    case ClientError::kTimeout: return "the service did not answer in time";
    case ClientError::kPeerGone: return "the service went away before it answered";
    case ClientError::kNoReply: return "the service gave no reply";
    case ClientError::kBadReply: return "the service's reply cannot be decoded";
    case ClientError::kInvalidArgument: return "the request cannot be built";
    case ClientError::kSendFailed: return "the message did not get through";
  }
  return "unknown error";
}

std::string DescribeError(ClientError error, VqResult status, const std::string& detail) {
  std::string text = ClientErrorText(error);
  if (!detail.empty()) text += ": " + detail;
  if (status != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    text += std::string(" (status ") + hex + ")";
  }
  return text;
}

ClientError ErrorForStatus(VqResult status) {
  switch (status) {
    case VQ_S_OK: return ClientError::kNone;
    case kStatusNotConnected: return ClientError::kNotLinked;
    case kStatusTimeout: return ClientError::kTimeout;
    case kStatusPeerGone: return ClientError::kPeerGone;
    case kStatusInvalidArgument: return ClientError::kInvalidArgument;
    case kStatusClosed: return ClientError::kNotOpen;
    default: return ClientError::kSendFailed;
  }
}

// The descriptor's library field that holds the sending process's id.
constexpr size_t kPeerProcessField = 3;

class Client::Link final : public IMessageCallBack {
 public:
  explicit Link(ClientSettings settings) : settings_(std::move(settings)) {}

  Result<Done> Open(ClientEvents* events) {
    Result<Done> result;
    if (channel_) return result;
    events_ = events;
    center_ = settings_.callCenter;
    if (!center_) center_ = StartCallCenter(settings_.channel, settings_.directory, &result.detail);
    if (!center_) {
      result.error = ClientError::kNotOpen;
      return result;
    }
    // Before the channel: deliveries reach it from the first one on.
    supervisor_.reset(StartSupervisor(settings_, events_));
    channel_ = center_->OpenChannel(kEndpointClient, 0, this, 0);
    if (!channel_) {
      supervisor_.reset();
      result.error = ClientError::kNotOpen;
      result.detail = "cannot open the client end of channel " + settings_.channel;
      return result;
    }
    vq::Lock guard(lock_);
    closing_ = false;
    return result;
  }

  void Close() {
    {
      vq::Lock guard(lock_);
      closing_ = true;
      // Calls under way end within their reply time-out or link wait.
      while (calls_ != 0) idle_.wait(guard);
    }
    if (center_ && channel_) center_->CloseChannel(channel_);
    channel_ = nullptr;
    // After the channel: no delivery thread reaches it any more.
    supervisor_.reset();
  }

  Result<RawReply> Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) {
    Result<RawReply> result;
    if (!Enter()) {
      result.error = ClientError::kNotOpen;
      return result;
    }
    uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    const uint32_t timeout = settings_.replyTimeoutMs ? settings_.replyTimeoutMs : kReplyTimeoutDefault;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.linkWaitMs);
    // The end of a service this client asked to shut down is no loss to repair.
    const bool shutdown = type == MSG_SHUTDOWN && supervisor_;
    if (shutdown) supervisor_->ShutdownAsked();
    for (;;) {
      result.status = channel_->Send(kEndpointService, 0, type, payload.empty() ? nullptr : payload.data(),
                                     static_cast<uint32_t>(payload.size()), wantReply ? &reply : nullptr,
                                     wantReply ? &replyLength : nullptr, timeout);
      // Not connected means not sent, so trying again cannot send it twice.
      if (result.status != kStatusNotConnected || Closing() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reply) {
      result.value.hasReply = true;
      result.value.bytes.assign(reply, reply + replyLength);
      center_->FreeBuffer(reply);
    }
    result.error = ErrorForStatus(result.status);
    if (shutdown) {
      const bool refused = result.value.hasReply && !result.value.bytes.empty() &&
                           result.value.bytes[0] != kReplyAlive;
      supervisor_->ShutdownSettled(!refused &&
                                   (result.error == ClientError::kNone || result.error == ClientError::kPeerGone ||
                                    result.error == ClientError::kTimeout));
    }
    if (result.error == ClientError::kNotLinked)
      result.detail = "no service linked on channel " + settings_.channel + " within " +
                      std::to_string(settings_.linkWaitMs) + " ms";
    Leave();
    return result;
  }

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override {
    if (iid == kIID_IUnknown || iid == kIID_IMessageCallBack) {
      *out = static_cast<IMessageCallBack*>(this);
      return VQ_S_OK;
    }
    *out = nullptr;
    return VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 2; }
  uint32_t VQ_STDCALL Release() override { return 1; }

  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    if (!message) return VQ_E_FAIL;
    MessageDescriptor* descriptor = nullptr;
    message->GetDescriptor(&descriptor);
    if (!descriptor) return VQ_S_OK;
    const uint8_t* payload = descriptor->payload;
    const uint32_t length = payload ? descriptor->payloadLength : 0;
    if (supervisor_) supervisor_->PeerSeen(descriptor->libraryFields[kPeerProcessField]);
    if (descriptor->type == MSG_QUERY_ALIVE) {
      const AliveAnswer answer = events_ ? events_->OnQueryAlive() : AliveAnswer::kAlive;
      AnswerAliveQuery(*descriptor, answer);
      return VQ_S_OK;
    }
    if (events_) DeliverEvent(*events_, descriptor->type, payload, length);
    return VQ_S_OK;
  }

 private:
  bool Enter() {
    vq::Lock guard(lock_);
    if (closing_ || !channel_) return false;
    ++calls_;
    return true;
  }
  void Leave() {
    vq::Lock guard(lock_);
    if (--calls_ == 0) idle_.notify_all();
  }
  bool Closing() {
    vq::Lock guard(lock_);
    return closing_;
  }

  void AnswerAliveQuery(const MessageDescriptor& descriptor, AliveAnswer answer) {
    if (answer == AliveAnswer::kNone || !descriptor.replyBuffer || !descriptor.replyLength) return;
    // The reply as the protocol description has it (the status byte, then
    // three zero bytes), or none at all for an empty one.
    std::vector<uint8_t> reply;
    if (answer != AliveAnswer::kEmpty) {
      const protocol::MessageDesc* query = protocol::FindMessage(MSG_QUERY_ALIVE, protocol::Kind::kControl, 0);
      const uint32_t status = answer == AliveAnswer::kAlive ? kReplyAlive : kReplyNotAlive;
      if (!query ||
          !protocol::EncodeReply(*query, protocol::Arguments().Set("status", protocol::Value::Number(status)),
                                 &reply, nullptr))
        return;
    }
    // A buffer of at least one byte, of which an empty reply uses none.
    uint8_t* buffer = center_->AllocBuffer(reply.empty() ? 1 : static_cast<uint32_t>(reply.size()));
    if (!buffer) return;
    if (!reply.empty()) std::memcpy(buffer, reply.data(), reply.size());
    *descriptor.replyBuffer = buffer;
    *descriptor.replyLength = static_cast<uint32_t>(reply.size());
  }

  ClientSettings settings_;
  ICallCenter* center_ = nullptr;
  IChannel* channel_ = nullptr;
  ClientEvents* events_ = nullptr;
  // Made in Open before deliveries can reach it, ended in Close after them.
  std::unique_ptr<ServiceSupervisor> supervisor_;
  vq::Mutex lock_;
  vq::CondVar idle_;
  bool closing_ GUARDED_BY(lock_) = true;
  int calls_ GUARDED_BY(lock_) = 0;
};

Client::Client(ClientSettings settings) : link_(new Link(std::move(settings))) {}
Client::~Client() {
  Close();
  delete link_;
}
Result<Done> Client::Open(ClientEvents* events) { return link_->Open(events); }
void Client::Close() { link_->Close(); }
Result<RawReply> Client::SendRaw(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) {
  return link_->Send(type, payload, wantReply);
}

}  // namespace vq
