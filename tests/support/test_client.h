// The main client's side of the link, for the tests: connects on the
// service's channel in a deployment, sends messages and keeps every message
// the service sends. Liveness queries are answered "alive".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "payload_bytes.h"
#include "vq/callcenter.h"
#include "vq/service_protocol.h"

struct ClientReply {
  VqResult status = VQ_E_FAIL;
  bool hasReply = false;
  std::vector<uint8_t> bytes;
};

struct ReceivedMessage {
  uint32_t type;
  std::vector<uint8_t> payload;
};

class DownloadClient : public IMessageCallBack {
 public:
  DownloadClient() = default;
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;
  ~DownloadClient();

  // Connects to the service whose call-center directory is dataDir and waits
  // until it answers a liveness query with "alive".
  bool ConnectAndWaitUntilAlive(const std::string& dataDir, std::chrono::milliseconds timeout);
  // Sends and waits for the service to have handled the message.
  ClientReply Send(uint32_t type, const std::vector<uint8_t>& payload);
  // The messages of one type received so far, in order.
  std::vector<ReceivedMessage> Received(uint32_t type);
  bool WaitForReceived(uint32_t type, size_t count, std::chrono::milliseconds timeout);

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 2; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

 private:
  ICallCenter* center_ = nullptr;
  IChannel* channel_ = nullptr;
  std::mutex mutex_;
  std::vector<ReceivedMessage> received_;
};

