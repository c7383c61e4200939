/*
 * Plays the client's end of the link: it opens a vq::Client, polls until the service answers,
 * sends raw messages and records what comes back. Incoming events are appended to received_ under
 * mutex_ and readers get copies, so a test can poll while events arrive. Send reports failure
 * until ConnectAndWaitUntilAlive has opened the client.
 */
#include "test_client.h"

#include <thread>

bool DownloadClient::ConnectAndWaitUntilAlive(const std::string& dataDir, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!client_) {
    vq::ClientSettings settings;
    settings.directory = dataDir;
    // A send that finds no service says so at once, as the tests expect.
    settings.linkWaitMs = 0;
    client_ = std::make_unique<vq::Client>(settings);
    // A client that fails to open is dropped, so the next call builds a new one. One that opened
    // is kept even after a timeout, and a repeated call just goes on polling.
    if (!client_->Open(this)) {
      client_.reset();
      return false;
    }
  }
  // The service opens its end some time after it starts; until then a send
  // does not arrive.
  while (std::chrono::steady_clock::now() < deadline) {
    if (client_->QueryAlive().value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ClientReply DownloadClient::Send(uint32_t type, const std::vector<uint8_t>& payload) {
  ClientReply result;
  if (!client_) return result;
  const vq::Result<vq::RawReply> sent = client_->SendRaw(type, payload, true);
  // A link that is not open may carry status 0, which has to reach the test as a failure.
  result.status = sent.error == vq::ClientError::kNotOpen && sent.status == 0 ? VQ_E_FAIL : sent.status;
  result.hasReply = sent.value.hasReply;
  result.bytes = sent.value.bytes;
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

void DownloadClient::OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) {
  ReceivedMessage received{type, {}};
  // A null payload is recorded as empty, whatever the length says.
  if (payload) received.payload.assign(payload, payload + length);
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(received);
}
