/*
 * Runs the client endpoint of a call-center channel. Open creates the library object and then the
 * channel, Send passes requests out through it, and the library hands incoming messages to
 * OnMessage. There a liveness query is answered in the way answer_ selects, and other messages go
 * to the event sink. lock_ guards the two sinks and closing_, which Close sets before it closes
 * the channel so that a query held back on purpose can return.
 */
#include "client_connection.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol.h"
#include "vq/service_protocol.h"
#include "vq/vqlib.h"

namespace vqctl {

// The client end connects in the background; a send this soon after opening
// may find no link yet, and is tried again for this long.
constexpr auto kConnectWait = std::chrono::milliseconds(3000);

ClientConnection::~ClientConnection() { Close(); }

bool ClientConnection::Open() {
  const std::string directory = VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER);
  callCenter_ = RS_InitializeCallCenter(kServiceChannel, directory.c_str(), kCallCenterVersion);
  if (!callCenter_) {
    std::fprintf(stderr, "vqctl: the call-center library did not start (directory %s)\n",
                 directory.c_str());
    return false;
  }
  channel_ = callCenter_->OpenChannel(kEndpointClient, 0, this, 0);
  if (!channel_) {
    std::fprintf(stderr, "vqctl: cannot open the client end of channel vqtu\n");
    return false;
  }
  return true;
}

void ClientConnection::Close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
  }
  stopping_.notify_all();
  // The flag is set and waiters are woken before this call; otherwise a callback held by kHang
  // would still be blocked while its channel closes. The null test lets Close run twice, as when
  // the destructor follows an explicit Close.
  if (callCenter_ && channel_) callCenter_->CloseChannel(channel_);
  channel_ = nullptr;
}

SendResult ClientConnection::Send(uint32_t type, const std::vector<uint8_t>& payload,
                                  bool wantReply) {
  SendResult result;
  if (!channel_) return result;
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  // Taken once before the first try, so the limit covers the tries together, including the time
  // spent inside the channel's Send. With 20 ms pauses that is at most about 150 tries in 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  for (;;) {
    result.status = channel_->Send(kEndpointService, 0, type,
                                   payload.empty() ? nullptr : payload.data(),
                                   static_cast<uint32_t>(payload.size()), wantReply ? &reply : nullptr,
                                   wantReply ? &replyLength : nullptr, kReplyTimeoutDefault);
    // Not connected means not sent, so trying again cannot send it twice.
    if (result.status != kStatusNotConnected || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pointer decides whether there was a reply, not the length: a buffer of length 0 is an
  // empty reply. The bytes are copied out before the buffer goes back to the library that
  // allocated it.
  if (reply) {
    result.hasReply = true;
    result.reply.assign(reply, reply + replyLength);
    callCenter_->FreeBuffer(reply);
  }
  return result;
}

void ClientConnection::SetEventSink(
    std::function<void(uint32_t, const uint8_t*, uint32_t)> sink) {
  std::lock_guard<std::mutex> guard(lock_);
  eventSink_ = std::move(sink);
}

void ClientConnection::SetQuerySink(std::function<void(const char*)> sink) {
  std::lock_guard<std::mutex> guard(lock_);
  querySink_ = std::move(sink);
}

VqResult VQ_STDCALL ClientConnection::QueryInterface(const VqGuid& iid, void** out) {
  // AddRef and Release return constants and count nothing, so no reference is taken here; the
  // owner of this object alone decides how long it lives.
  if (iid == kIID_IUnknown || iid == kIID_IMessageCallBack) {
    *out = static_cast<IMessageCallBack*>(this);
    return VQ_S_OK;
  }
  *out = nullptr;
  return VQ_E_FAIL;
}

VqResult VQ_STDCALL ClientConnection::OnMessage(IMessage* message) {
  if (!message) return VQ_E_FAIL;
  MessageDescriptor* descriptor = nullptr;
  message->GetDescriptor(&descriptor);
  if (!descriptor) return VQ_S_OK;
  if (descriptor->type == MSG_QUERY_ALIVE) {
    AnswerAliveQuery(*descriptor);
    return VQ_S_OK;
  }
  // The sink is copied under the lock and called after it is released, so a slow sink holds up
  // nobody else and a sink may itself call SetEventSink without a deadlock.
  std::function<void(uint32_t, const uint8_t*, uint32_t)> sink;
  {
    std::lock_guard<std::mutex> guard(lock_);
    sink = eventSink_;
  }
  if (sink) sink(descriptor->type, descriptor->payload, descriptor->payload ? descriptor->payloadLength : 0);
  return VQ_S_OK;
}

void ClientConnection::AnswerAliveQuery(const MessageDescriptor& descriptor) {
  const char* answered = "none";
  // One pointer takes the buffer and the other its length, so both are needed. Without them
  // nothing is written and the query sink hears "none".
  const bool canReply = descriptor.replyBuffer && descriptor.replyLength;
  switch (answer_) {
    case AliveAnswer::kAlive:
    case AliveAnswer::kNotAlive:
    {
      if (!canReply) break;
      std::vector<uint8_t> reply;
      const vq::protocol::MessageSpec* query =
          vq::protocol::FindMessage(MSG_QUERY_ALIVE, vq::protocol::Kind::kControl, 0);
      const uint32_t status = answer_ == AliveAnswer::kAlive ? kReplyAlive : kReplyNotAlive;
      if (!vq::protocol::EncodeReply(*query, vq::protocol::Arguments().Set("status", vq::protocol::Value::Number(status)),
                                     &reply, nullptr))
        break;
      if (uint8_t* buffer = callCenter_->AllocBuffer(static_cast<uint32_t>(reply.size()))) {
        std::memcpy(buffer, reply.data(), reply.size());
        *descriptor.replyBuffer = buffer;
        *descriptor.replyLength = static_cast<uint32_t>(reply.size());
        answered = answer_ == AliveAnswer::kAlive ? "01 00 00 00" : "00 00 00 00";
      }
      break;
    }
    case AliveAnswer::kEmpty:
      if (!canReply) break;
      // A buffer of one byte, of which the reply uses none.
      if (uint8_t* buffer = callCenter_->AllocBuffer(1)) {
        *descriptor.replyBuffer = buffer;
        *descriptor.replyLength = 0;
        answered = "empty";
      }
      break;
    case AliveAnswer::kNone:
      break;
    case AliveAnswer::kHang: {
      answered = "hung";
      // The wait gives up lock_ while it blocks, which lets Close take it to set closing_. The
      // predicate ends the wait at once if Close came first. The guard dies with this case's
      // braces, before lock_ is taken again below.
      std::unique_lock<std::mutex> guard(lock_);
      stopping_.wait(guard, [this] { return closing_; });
      break;
    }
  }
  std::function<void(const char*)> sink;
  {
    std::lock_guard<std::mutex> guard(lock_);
    sink = querySink_;
  }
  if (sink) sink(answered);
}

}  // namespace vqctl
