// vqctl's end of the link: the client endpoint of the call-center library on
// the channel "vqtu", in the call-center directory the utility library names
// (VQ_DATA_DIR), so it meets the service that runs with the same settings.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "command_group.h"
#include "vq/callcenter.h"

namespace vqctl {

// How vqctl answers the service's liveness queries.
enum class AliveAnswer {
  kAlive,    // 01 00 00 00
  kNotAlive, // 00 00 00 00
  kEmpty,    // a reply of length 0
  kNone,     // no reply at all
  kHang,     // keeps the query until vqctl stops, then gives no reply
};

class ClientConnection : public Connection, public IMessageCallBack {
 public:
  ClientConnection() = default;
  ~ClientConnection() override;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Opens the client endpoint. False (with a message on stderr) when the
  // library or the channel cannot be had.
  bool Open();
  // Ends deliveries; releases a hanging answer first.
  void Close();

  SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) override;

  void SetAliveAnswer(AliveAnswer answer) { answer_ = answer; }
  // Called for every message other than a liveness query, on a library thread.
  void SetEventSink(std::function<void(uint32_t type, const uint8_t* payload, uint32_t length)> sink);
  // Called after each liveness query has been answered, on a library thread.
  void SetQuerySink(std::function<void(const char* answer)> sink);

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 2; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

 private:
  void AnswerAliveQuery(const MessageDescriptor& descriptor);

  ICallCenter* callCenter_ = nullptr;
  IChannel* channel_ = nullptr;
  AliveAnswer answer_ = AliveAnswer::kAlive;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool closing_ = false;
  std::function<void(uint32_t, const uint8_t*, uint32_t)> eventSink_;
  std::function<void(const char*)> querySink_;
};

}  // namespace vqctl
