// The main client's side of the link, for the tests, on the client library:
// connects on the service's channel in a deployment, sends messages as bytes
// and keeps every message the service sends. Liveness queries are answered
// "alive".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "payload_bytes.h"
#include "vq/callcenter.h"
#include "vq/client.h"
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

class DownloadClient : private vq::ClientEvents {
 public:
  DownloadClient() = default;
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Connects to the service whose call-center directory is dataDir and waits
  // until it answers a liveness query with "alive".
  bool ConnectAndWaitUntilAlive(const std::string& dataDir, std::chrono::milliseconds timeout);
  // Sends and waits for the service to have handled the message.
  ClientReply Send(uint32_t type, const std::vector<uint8_t>& payload);
  // The messages of one type received so far, in order.
  std::vector<ReceivedMessage> Received(uint32_t type);
  bool WaitForReceived(uint32_t type, size_t count, std::chrono::milliseconds timeout);

 private:
  void OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) override;

  std::mutex mutex_;
  std::vector<ReceivedMessage> received_;
  std::unique_ptr<vq::Client> client_;  // last: closed before what its callbacks use goes
};
