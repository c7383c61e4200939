#include "test_client.h"

#include <thread>

DownloadClient::~DownloadClient() {
  if (center_ && channel_) center_->CloseChannel(channel_);
}

bool DownloadClient::ConnectAndWaitUntilAlive(const std::string& dataDir,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!center_) center_ = RS_InitializeCallCenter(kServiceChannel, dataDir.c_str(), kCallCenterVersion);
  if (!center_) return false;
  // The service opens its end some time after it starts; until then the
  // client end may not open, or a send may not arrive.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!channel_) channel_ = center_->OpenChannel(kEndpointClient, 0, this, 0);
    if (channel_) {
      const ClientReply alive = Send(MSG_QUERY_ALIVE, {});
      if (alive.status == 0 && alive.hasReply && !alive.bytes.empty() && alive.bytes[0] == 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ClientReply DownloadClient::Send(uint32_t type, const std::vector<uint8_t>& payload) {
  ClientReply result;
  if (!channel_) return result;
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  result.status = channel_->Send(kEndpointService, 0, type, payload.empty() ? nullptr : payload.data(),
                                 static_cast<uint32_t>(payload.size()), &reply, &replyLength,
                                 kReplyTimeoutDefault);
  if (reply) {
    result.hasReply = true;
    result.bytes.assign(reply, reply + replyLength);
    center_->FreeBuffer(reply);
  }
  return result;
}

std::vector<ReceivedMessage> DownloadClient::Received(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedMessage> out;
  for (const ReceivedMessage& m : received_)
    if (m.type == type) out.push_back(m);
  return out;
}

bool DownloadClient::WaitForReceived(uint32_t type, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Received(type).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

VqResult VQ_STDCALL DownloadClient::QueryInterface(const VqGuid& iid, void** out) {
  if (iid == kIID_IUnknown || iid == kIID_IMessageCallBack) {
    *out = this;
    return VQ_S_OK;
  }
  *out = nullptr;
  return VQ_E_FAIL;
}

VqResult VQ_STDCALL DownloadClient::OnMessage(IMessage* message) {
  MessageDescriptor* descriptor = nullptr;
  if (!message || message->GetDescriptor(&descriptor) != 0 || !descriptor) return VQ_E_FAIL;
  ReceivedMessage received{descriptor->type, {}};
  if (descriptor->payload)
    received.payload.assign(descriptor->payload, descriptor->payload + descriptor->payloadLength);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(received);
  }
  if (descriptor->type == MSG_QUERY_ALIVE && descriptor->replyBuffer && descriptor->replyLength) {
    if (uint8_t* buffer = center_->AllocBuffer(4)) {
      buffer[0] = 1;
      buffer[1] = buffer[2] = buffer[3] = 0;
      *descriptor->replyBuffer = buffer;
      *descriptor->replyLength = 4;
    }
  }
  return VQ_S_OK;
}
