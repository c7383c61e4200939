// relayhub.dll between two real processes: the test process on one side and
// relayhub_peer.exe on the other, or both ends in the test process where the
// point is what the library does with its own threads.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_count_win.h"
#include "raw_client_win.h"
#include "relay_frame.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "vq/callback_base.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHelloType = 100;

// Through the C run time, which the library's getenv shares, and which
// passes the change on to the process environment.
void SetEnv(const char* name, const char* value) {
  _putenv((std::string(name) + "=" + (value ? value : "")).c_str());
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string ExeBaseName() {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return relayhub::BaseName(path);
}

// Records what arrives and answers with whatever `answer` stores.
class Recorder : public vq::CallBackBase {
 public:
  std::function<void(MessageDescriptor&)> answer;

  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    ++running;
    MessageDescriptor* d = nullptr;
    if (message->GetDescriptor(&d) == VQ_S_OK && d) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        types.push_back(d->type);
        payloads.emplace_back(d->payload, d->payload + d->payloadLength);
        peers.push_back(d->libraryFields[3]);
      }
      if (answer) answer(*d);
    }
    --running;
    ++finished;
    return VQ_S_OK;
  }
  int Count(uint32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (uint32_t t : types) n += t == type;
    return n;
  }
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::vector<uint32_t> types;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint32_t> peers;
};

// Stores bytes as the reply, in a buffer of the library.
void StoreReply(ICallCenter* center, MessageDescriptor& d, const std::vector<uint8_t>& bytes) {
  uint8_t* buffer = center->AllocBuffer(static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(nullptr, buffer);
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *d.replyBuffer = buffer;
  *d.replyLength = static_cast<uint32_t>(bytes.size());
}

struct SendResult {
  VqResult status;
  std::vector<uint8_t> reply;
  bool replyNull;
};

SendResult Request(ICallCenter* center, IChannel* channel, uint32_t destination, uint32_t type,
                   const std::vector<uint8_t>& payload, uint32_t timeoutMs = kReplyTimeoutDefault) {
  uint8_t* reply = reinterpret_cast<uint8_t*>(1);  // the library must overwrite both
  uint32_t length = 12345;
  SendResult r;
  r.status = channel->Send(destination, 0, type, payload.empty() ? nullptr : payload.data(),
                           static_cast<uint32_t>(payload.size()), &reply, &length, timeoutMs);
  r.replyNull = reply == nullptr;
  if (reply && reply != reinterpret_cast<uint8_t*>(1)) r.reply.assign(reply, reply + length);
  if (!reply) {
    EXPECT_EQ(0u, length) << "a null reply has length 0";
  }
  if (reply && reply != reinterpret_cast<uint8_t*>(1)) center->FreeBuffer(reply);
  return r;
}

// Each test has its own directory (so its own pipe) and journal folder.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vqtest::MakeTempDirectory("relay");
    // The library's journal is placed when it is first written: one folder
    // for the whole test program.
    static const std::string journalDir = vqtest::MakeTempDirectory("relay-journal");
    journalDir_ = journalDir;
    SetEnv("VQ_STANDIN_DIR", journalDir_.c_str());
    SetEnv(relayhub::kServerImageVariable, "relayhub_peer.exe");
  }

  std::map<std::string, std::string> PeerEnvironment(const std::string& serverImage = "") const {
    std::map<std::string, std::string> env{{"VQ_STANDIN_DIR", journalDir_}};
    env[relayhub::kServerImageVariable] = serverImage.empty() ? ExeBaseName() : serverImage;
    return env;
  }

  bool StartPeer(vqtest::ChildProcess& peer, const char* role, const char* mode, int seconds = 30) {
    return peer.Start(vqtest::BinDirectory() + "\\relayhub_peer.exe", {role, mode, dir_, std::to_string(seconds)},
                      PeerEnvironment());
  }

  ICallCenter* NewCenter() { return RS_InitializeCallCenter("vqtu", dir_.c_str(), kCallCenterVersion); }

  // The service end in this process, with a peer client linked to it.
  void OpenService(Recorder& recorder) {
    service_ = NewCenter();
    ASSERT_NE(nullptr, service_);
    serviceChannel_ = service_->OpenChannel(kEndpointService, 0, &recorder, 0);
    ASSERT_NE(nullptr, serviceChannel_);
  }

  // A client end in this process (recorder may be null).
  void OpenClient(Recorder* recorder) {
    client_ = NewCenter();
    ASSERT_NE(nullptr, client_);
    clientChannel_ = client_->OpenChannel(kEndpointClient, 0, recorder, 0);
    ASSERT_NE(nullptr, clientChannel_);
  }

  std::vector<std::string> JournalLines() const { return vqtest::ReadLines(journalDir_ + "\\relayhub.journal"); }

  int JournalCount(const std::string& text) const {
    int n = 0;
    for (const auto& line : JournalLines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // A raw client end in this process (synchronous), once the pipe is there.
  // It sends the library's hello first, as a client end does, unless told
  // not to.
  HANDLE OpenRaw(bool hello = true, std::chrono::milliseconds wait = 5s) const {
    const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
    HANDLE h = INVALID_HANDLE_VALUE;
    vqtest::WaitUntil(
        [&] {
          h = relaytest::OpenRawClient(pipeName, hello);
          return h != INVALID_HANDLE_VALUE;
        },
        wait);
    return h;
  }

  // `count` raw client ends, with the hello, once the service end in this
  // process has linked them all; the test closes them.
  void LinkRaws(int count, std::vector<HANDLE>& raws) const {
    const int linkedBefore = Linked();
    for (int i = 0; i < count; ++i) {
      raws.push_back(OpenRaw());
      ASSERT_NE(INVALID_HANDLE_VALUE, raws.back());
    }
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() >= linkedBefore + count; }, 10s));
  }
  // On every connection of the service end.
  void TakeEveryConnection(std::vector<HANDLE>& raws) const {
    LinkRaws(static_cast<int>(relayhub::kMaxConnections), raws);
  }

  // Connections the service end in this process has made so far.
  int Linked() const { return JournalCount("service pid " + std::to_string(GetCurrentProcessId()) + ": connected"); }

  // Closing waits for running deliveries: a test whose handlers use its own
  // locals closes before they go.
  void CloseChannels() {
    if (serviceChannel_) service_->CloseChannel(serviceChannel_);
    if (clientChannel_) client_->CloseChannel(clientChannel_);
    serviceChannel_ = clientChannel_ = nullptr;
  }

  void TearDown() override {
    CloseChannels();
    SetEnv(relayhub::kPartialFrameVariable, nullptr);
    SetEnv(relayhub::kDrainVariable, nullptr);
    SetEnv(relayhub::kCountCopiesVariable, nullptr);
    SetEnv(relayhub::kQuietWakesVariable, nullptr);
  }

  // The count the last channel of this process on that side said at its
  // close after `what` (kQuietWakesVariable); -1 when none said it.
  int SaidAtClose(const char* side, const char* what) const {
    const std::string said = std::string(side) + " pid " + std::to_string(GetCurrentProcessId()) + ": " + what;
    int count = -1;
    for (const auto& line : JournalLines()) {
      const size_t at = line.find(said);
      if (at != std::string::npos) count = std::atoi(line.c_str() + at + said.size());
    }
    return count;
  }
  int QuietWakes(const char* side) const { return SaidAtClose(side, "quiet wakes since the last read: at most "); }

  std::string dir_;
  std::string journalDir_;
  ICallCenter* service_ = nullptr;
  IChannel* serviceChannel_ = nullptr;
  ICallCenter* client_ = nullptr;
  IChannel* clientChannel_ = nullptr;
};

TEST_F(RelayTest, RefusesOtherVersionsNullChannelAndUnknownEndpoints) {
  EXPECT_EQ(nullptr, RS_InitializeCallCenter("vqtu", dir_.c_str(), 2));
  EXPECT_EQ(nullptr, RS_InitializeCallCenter("vqtu", dir_.c_str(), 4));
  EXPECT_EQ(nullptr, RS_InitializeCallCenter(nullptr, dir_.c_str(), 3));
  ICallCenter* center = NewCenter();
  ASSERT_NE(nullptr, center);
  Recorder recorder;
  EXPECT_EQ(nullptr, center->OpenChannel(0, 0, &recorder, 0));
  EXPECT_EQ(nullptr, center->OpenChannel(4099, 0, &recorder, 0));
  EXPECT_EQ(1u, center->AddRef());
  EXPECT_EQ(1u, center->Release());
  EXPECT_EQ(VQ_E_FAIL, center->Reserved3());
  EXPECT_EQ(VQ_E_FAIL, center->Reserved11());
  EXPECT_EQ(VQ_E_FAIL, center->Reserved17());
  EXPECT_EQ(VQ_E_FAIL, center->CloseChannel(nullptr));
  EXPECT_EQ(nullptr, center->AllocBuffer(relayhub::kMaxPayload + 1));
  uint8_t foreign[4];
  center->FreeBuffer(foreign);  // not the library's: ignored
  center->FreeBuffer(nullptr);
}

TEST_F(RelayTest, SendChecksItsArgumentsAndFailsAtOnceWithoutAPeer) {
  Recorder recorder;
  OpenService(recorder);
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  const uint8_t byte = 1;
  static const struct {
    const char* name;
    uint32_t destination;
    const uint8_t* payload;
    uint32_t payloadLength;
    bool replyPointer, lengthPointer;
    VqResult expected;
  } kCases[] = {
      {"to the client, one-way: held for it", kEndpointClient, &byte, 1, false, false, VQ_S_OK},
      {"to the client, with reply", kEndpointClient, &byte, 1, true, true, relayhub::kStatusNotConnected},
      {"no payload", kEndpointClient, nullptr, 0, true, true, relayhub::kStatusNotConnected},
      {"to itself", kEndpointService, &byte, 1, false, false, relayhub::kStatusInvalidArgument},
      {"to endpoint 0", 0, &byte, 1, false, false, relayhub::kStatusInvalidArgument},
      {"reply pointer alone", kEndpointClient, &byte, 1, true, false, relayhub::kStatusInvalidArgument},
      {"length pointer alone", kEndpointClient, &byte, 1, false, true, relayhub::kStatusInvalidArgument},
      {"null payload with a length", kEndpointClient, nullptr, 4, false, false, relayhub::kStatusInvalidArgument},
      {"over the frame limit", kEndpointClient, &byte, relayhub::kMaxPayload + 1, false, false,
       relayhub::kStatusInvalidArgument},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    EXPECT_EQ(c.expected, serviceChannel_->Send(c.destination, 0, 2, c.payload, c.payloadLength,
                                                c.replyPointer ? &reply : nullptr,
                                                c.lengthPointer ? &length : nullptr, kReplyTimeoutDefault));
    EXPECT_LT(MsSince(start), 500) << "nothing to wait for";
  }
  EXPECT_EQ(1u, serviceChannel_->AddRef());
  EXPECT_EQ(VQ_E_FAIL, serviceChannel_->Reserved3());
  ASSERT_EQ(VQ_S_OK, service_->CloseChannel(serviceChannel_));
  EXPECT_EQ(VQ_E_FAIL, service_->CloseChannel(serviceChannel_)) << "closed once only";
  EXPECT_EQ(relayhub::kStatusClosed, serviceChannel_->Send(kEndpointClient, 0, 2, &byte, 1, nullptr, nullptr, 0));
  serviceChannel_ = nullptr;
}

// Many threads of one side send requests with distinct payloads at once;
// each must get back exactly its own payload from the echoing peer.
TEST_F(RelayTest, ConcurrentRequestsEachGetTheirOwnReply) {
  static const struct {
    const char* name;
    bool testIsService;
  } kCases[] = {{"service sends to an echoing client", true}, {"client sends to an echoing service", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_ = vqtest::MakeTempDirectory("relay");
    Recorder recorder;
    vqtest::ChildProcess peer;
    ICallCenter* center = NewCenter();
    ASSERT_NE(nullptr, center);
    IChannel* channel = center->OpenChannel(c.testIsService ? kEndpointService : kEndpointClient, 0, &recorder, 0);
    ASSERT_NE(nullptr, channel);
    ASSERT_TRUE(StartPeer(peer, c.testIsService ? "client" : "service", "echo"));
    const uint32_t to = c.testIsService ? kEndpointClient : kEndpointService;
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Request(center, channel, to, 2, {1}).status == VQ_S_OK; }, 10s))
        << peer.Output();

    constexpr int kThreads = 12, kEach = 40;
    std::atomic<int> matched{0}, failed{0};
    std::mutex failureMutex;
    std::string firstFailure;  // what the first failed request got
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Lengths from 4 bytes to 200 KB, so frames split across pipe writes.
          std::vector<uint8_t> payload(4 + ((t * 7919 + i * 104729) % (i % 10 == 0 ? 200000 : 300)));
          for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(t * 31 + i * 7 + k);
          payload[0] = static_cast<uint8_t>(t);
          payload[1] = static_cast<uint8_t>(i);
          const SendResult r = Request(center, channel, to, 2, payload, 5000);
          if (r.status == VQ_S_OK && r.reply == payload) {
            ++matched;
          } else {
            ++failed;
            std::lock_guard<std::mutex> lock(failureMutex);
            if (firstFailure.empty())
              firstFailure = "status " + std::to_string(r.status) + ", reply of " + std::to_string(r.reply.size()) +
                             " bytes" + (r.replyNull ? " (null)" : "") + " to " + std::to_string(payload.size());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(kThreads * kEach, matched.load());
    std::string journal;  // what the library says of its connections
    for (const std::string& line : JournalLines()) journal += line + "\n";
    EXPECT_EQ(0, failed.load()) << "first failure: " << firstFailure << "\n" << peer.Output() << journal;
    EXPECT_EQ(VQ_S_OK, center->CloseChannel(channel));
  }
}

// The payload bytes the library copies, as each end's journal gives them
// at its close (VQ_RELAY_COUNT_COPIES). A small payload is copied into the
// sender's queue and out of the receiver's read buffer; a large request (the
// caller's buffer outlives the write) and a large reply (the handler's
// buffer is the library's once it returned) are written from where they
// are and read in place, but for the bytes that came in the read with
// their header: at most a chunk, whatever the size.
TEST_F(RelayTest, LargePayloadsCrossWithoutBeingCopied) {
  constexpr uint64_t kHello = 4;  // the client's hello, a small frame
  constexpr uint64_t kShare = relayhub::FrameReader::kDirectPayloadDefault;
  static constexpr struct {
    const char* name;
    uint32_t request, reply;
    uint64_t serviceLeast, serviceMost, clientLeast, clientMost;
  } kCases[] = {
      {"small request and reply", 1000, 100, kHello + 1100, kHello + 1100, kHello + 1100, kHello + 1100},
      {"1 MiB request", 1u << 20, 4, kHello + 4, kHello + 4 + kShare, kHello + 4, kHello + 4},
      {"8 MiB request", 8u << 20, 4, kHello + 4, kHello + 4 + kShare, kHello + 4, kHello + 4},
      {"8 MiB reply", 4, 8u << 20, kHello + 4, kHello + 4, kHello + 4, kHello + 4 + kShare},
  };
  SetEnv(relayhub::kCountCopiesVariable, "1");
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());  // both ends in this process
  const std::string self = " pid " + std::to_string(GetCurrentProcessId()) + ": payload bytes copied: ";
  auto copied = [&](const char* end) {
    long long last = -1;
    for (const auto& line : JournalLines()) {
      const size_t at = line.find(end + self);
      if (at != std::string::npos) last = std::atoll(line.c_str() + at + std::strlen(end) + self.size());
    }
    return last;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_ = vqtest::MakeTempDirectory("relay");
    Recorder recorder;
    std::vector<uint8_t> request(c.request), reply(c.reply);
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 13);
    OpenService(recorder);
    recorder.answer = [&](MessageDescriptor& d) { StoreReply(service_, d, reply); };
    OpenClient(nullptr);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() > 0 && JournalCount("client pid") > 0; }, 10s));
    SendResult r;
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
          return (r = Request(client_, clientChannel_, kEndpointService, 2, request, 10000)).status == VQ_S_OK;
        },
        20s));
    EXPECT_TRUE(r.reply == reply) << "the reply as the handler stored it";
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      ASSERT_EQ(1u, recorder.payloads.size());
      EXPECT_TRUE(recorder.payloads[0] == request) << "the request as it was sent";
    }
    CloseChannels();
    const long long service = copied("service"), client = copied("client");
    EXPECT_GE(service, static_cast<long long>(c.serviceLeast));
    EXPECT_LE(service, static_cast<long long>(c.serviceMost));
    EXPECT_GE(client, static_cast<long long>(c.clientLeast));
    EXPECT_LE(client, static_cast<long long>(c.clientMost));
  }
}

// What a sender sees from peers that answer badly or not at all. None of it
// may hold the sender longer than its time-out.
TEST_F(RelayTest, RepliesFromBrokenPeersAreBounded) {
  static const struct {
    const char* mode;
    uint32_t timeoutMs;
    VqResult status;
    std::vector<uint8_t> reply;
    long long maxMs;
  } kCases[] = {
      {"zero", kReplyTimeoutDefault, VQ_S_OK, {0, 0, 0, 0}, 1000},
      {"nothing", kReplyTimeoutDefault, VQ_S_OK, {}, 1000},
      {"hang", 300, relayhub::kStatusTimeout, {}, 1200},
      {"hang", kReplyTimeoutDefault, relayhub::kStatusTimeout, {}, 2500},
      {"die", kReplyTimeoutDefault, relayhub::kStatusPeerGone, {}, 1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.timeoutMs));
    dir_ = vqtest::MakeTempDirectory("relay");
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(OpenService(recorder));
    vqtest::ChildProcess peer;
    ASSERT_TRUE(StartPeer(peer, "client", c.mode));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return recorder.Count(kHelloType) > 0; }, 10s)) << peer.Output();

    const auto start = Clock::now();
    const SendResult r = Request(service_, serviceChannel_, kEndpointClient, 3, {}, c.timeoutMs);
    const long long ms = MsSince(start);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.reply, r.reply);
    EXPECT_EQ(c.reply.empty(), r.replyNull);
    EXPECT_LT(ms, c.maxMs);
    if (c.status == relayhub::kStatusTimeout) {
      EXPECT_GE(ms, (c.timeoutMs == kReplyTimeoutDefault ? kCallCenterDefaultReplyTimeoutMs : c.timeoutMs) - 20);
      // A peer that hangs in its handler does not hold up one-way sends.
      const auto oneWay = Clock::now();
      const uint8_t event[8] = {6, 0, 0, 0, 1, 0, 0, 0};
      EXPECT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 2, event, 8, nullptr, nullptr, 0));
      EXPECT_LT(MsSince(oneWay), 500);
    }
    service_->CloseChannel(serviceChannel_);
    serviceChannel_ = nullptr;
  }
}

TEST_F(RelayTest, ServiceKeepsServingWhileClientsComeAndGo) {
  Recorder recorder;
  OpenService(recorder);
  auto echoOk = [&] {
    const SendResult r = Request(service_, serviceChannel_, kEndpointClient, 2, {9, 8, 7}, 1000);
    return r.status == VQ_S_OK && r.reply == std::vector<uint8_t>{9, 8, 7};
  };
  {
    vqtest::ChildProcess first;
    ASSERT_TRUE(StartPeer(first, "client", "echo"));
    ASSERT_TRUE(vqtest::WaitUntil(echoOk, 10s)) << first.Output();
    first.Kill();
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
          return Request(service_, serviceChannel_, kEndpointClient, 2, {1}, 200).status ==
                 relayhub::kStatusNotConnected;
        },
        5s));
  }
  {
    // A client that dies in the middle of a frame.
    const int before = JournalCount("in the middle of a frame");
    vqtest::ChildProcess partial;
    ASSERT_TRUE(StartPeer(partial, "client", "partial"));
    ASSERT_TRUE(partial.Wait(10s).has_value());
    EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount("in the middle of a frame") > before; }, 5s));
  }
  vqtest::ChildProcess second;
  ASSERT_TRUE(StartPeer(second, "client", "echo"));
  EXPECT_TRUE(vqtest::WaitUntil(echoOk, 10s)) << second.Output();
  // The client sends its hello (its own pid) on its own, retrying until the
  // link is up: the echo above may come back before the hello arrives.
  std::vector<uint8_t> hello;
  vq::AppendLE32(hello, second.Pid());
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        for (size_t i = 0; i < recorder.types.size(); ++i)
          if (recorder.types[i] == kHelloType && recorder.payloads[i] == hello) return true;
        return false;
      },
      10s))
      << second.Output();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(second.Pid(), recorder.peers.back()) << "the new client's hello came last, under its pid";
}

TEST_F(RelayTest, ClientLinksWhenTheServiceComesAndRelinksAfterARestart) {
  Recorder recorder;
  client_ = NewCenter();
  ASSERT_NE(nullptr, client_);
  clientChannel_ = client_->OpenChannel(kEndpointClient, 0, &recorder, 0);
  ASSERT_NE(nullptr, clientChannel_) << "the client end opens while the service is absent";
  EXPECT_EQ(relayhub::kStatusNotConnected, Request(client_, clientChannel_, kEndpointService, 3, {}).status);
  auto echoOk = [&] {
    const SendResult r = Request(client_, clientChannel_, kEndpointService, 2, {4, 5}, 1000);
    return r.status == VQ_S_OK && r.reply == std::vector<uint8_t>{4, 5};
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "service started after the client" : "service restarted");
    vqtest::ChildProcess service;
    ASSERT_TRUE(StartPeer(service, "service", "echo"));
    ASSERT_TRUE(vqtest::WaitUntil(echoOk, 10s)) << service.Output();
    service.Kill();
    ASSERT_TRUE(service.Wait(5s).has_value());
    const VqResult gone = Request(client_, clientChannel_, kEndpointService, 2, {1}, 500).status;
    EXPECT_TRUE(gone == relayhub::kStatusNotConnected || gone == relayhub::kStatusPeerGone) << std::hex << gone;
  }
}

TEST_F(RelayTest, ClientRefusesAServerThatIsNotTheService) {
  SetEnv(relayhub::kServerImageVariable, nullptr);  // the default: VqCoreService.exe
  vqtest::ChildProcess impostor;
  ASSERT_TRUE(StartPeer(impostor, "service", "echo"));
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(OpenClient(&recorder));
  const std::string refusal = "refused server pid " + std::to_string(impostor.Pid());
  ASSERT_TRUE(vqtest::WaitUntil([&] { return JournalCount(refusal) > 0; }, 10s));
  EXPECT_EQ(1, JournalCount(refusal + ": server image")) << "names the image it found";
  EXPECT_EQ(1, JournalCount("is not VqCoreService.exe"));
  Sleep(300);  // several retries
  EXPECT_EQ(relayhub::kStatusNotConnected, Request(client_, clientChannel_, kEndpointService, 2, {1}).status);
  EXPECT_EQ(1, JournalCount(refusal)) << "a refusal that repeats is journaled once";
  // The same server is taken once it is the one expected.
  SetEnv(relayhub::kServerImageVariable, "RELAYHUB_PEER.EXE");
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] { return Request(client_, clientChannel_, kEndpointService, 2, {1}, 500).status == VQ_S_OK; }, 10s));
}

// A raw client in this process writes one header; the service end must drop
// that connection and go on serving others.
TEST_F(RelayTest, MalformedFramesDropTheirConnection) {
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) { StoreReply(service_, d, {1, 0, 0, 0}); };
  OpenService(recorder);
  auto openRaw = [&] { return OpenRaw(); };
  static const struct {
    const char* name;
    uint32_t magic, kind, id, length;
  } kCases[] = {
      {"bad magic", 0x12345678u, 1, 1, 0},
      {"bad kind", relayhub::kFrameMagic, 9, 1, 0},
      {"bad id", relayhub::kFrameMagic, 3, 4, 0},
      {"payload over the limit", relayhub::kFrameMagic, 1, 1, relayhub::kMaxPayload + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dropped = std::string("(") + c.name + ")";
    const int before = JournalCount(dropped);
    HANDLE raw = openRaw();
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    const uint32_t words[5] = {c.magic, c.kind, c.id, 3, c.length};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(raw, words, sizeof words, &written, nullptr));
    // The service's end goes away: peeking fails once it is disconnected.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return !PeekNamedPipe(raw, nullptr, 0, nullptr, nullptr, nullptr); }, 5s));
    CloseHandle(raw);
    EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount(dropped) > before; }, 5s));
  }
  EXPECT_EQ(0, recorder.finished.load()) << "no malformed frame was delivered";

  // Dropped connections end their threads and give back their handles.
  // (Wine reports no handle count: there only the threads are checked.)
  DWORD handlesBefore = 0, handlesNow = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
  const int threadsBefore = vq::ThreadsOfThisProcess();
  for (int i = 0; i < 20; ++i) {
    HANDLE raw = openRaw();
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    const uint32_t junk[5] = {0, 0, 0, 0, 0};
    DWORD written = 0;
    WriteFile(raw, junk, sizeof junk, &written, nullptr);
    vqtest::WaitUntil([&] { return !PeekNamedPipe(raw, nullptr, 0, nullptr, nullptr, nullptr); }, 5s);
    CloseHandle(raw);
  }
  int threadsNow = 0;
  EXPECT_TRUE(vqtest::WaitUntil([&] { return (threadsNow = vq::ThreadsOfThisProcess()) <= threadsBefore; }, 5s))
      << threadsBefore << " threads before, " << threadsNow << " after";
  if (handlesBefore > 0) {
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] { return GetProcessHandleCount(GetCurrentProcess(), &handlesNow) && handlesNow <= handlesBefore + 2; },
        5s))
        << handlesBefore << " handles before, " << handlesNow << " after";
  }

  // A well-formed request on a new connection is answered, byte for byte.
  HANDLE raw = openRaw();
  ASSERT_NE(INVALID_HANDLE_VALUE, raw);
  uint8_t frame[relayhub::kFrameHeaderSize];
  relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 42, 3, 0}, frame);
  DWORD io = 0;
  ASSERT_TRUE(WriteFile(raw, frame, sizeof frame, &io, nullptr));
  uint8_t answer[relayhub::kFrameHeaderSize + 4] = {};
  DWORD got = 0;
  while (got < sizeof answer && ReadFile(raw, answer + got, sizeof answer - got, &io, nullptr) && io) got += io;
  CloseHandle(raw);
  ASSERT_EQ(sizeof answer, got);
  relayhub::FrameHeader header{};
  ASSERT_EQ(relayhub::FrameCheck::Ok, relayhub::DecodeFrameHeader(answer, relayhub::kMaxPayload, header));
  EXPECT_EQ(relayhub::FrameKind::Reply, header.kind);
  EXPECT_EQ(42u, header.id);
  EXPECT_EQ(4u, header.length);
  EXPECT_EQ(1, answer[relayhub::kFrameHeaderSize]);
}

// Both ends in this process: a handler that takes its time holds up no
// other message, and CloseChannel waits for it and then delivers nothing.
TEST_F(RelayTest, SlowHandlersRunBesideOthersAndCloseWaitsForThem) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  std::atomic<bool> slowDone{false};
  std::atomic<bool> slowStarted{false};
  Recorder serviceRecorder;
  serviceRecorder.answer = [&](MessageDescriptor& d) {
    if (d.type == 1) {
      slowStarted = true;
      Sleep(1000);
      slowDone = true;
    }
    if (d.type == 3) StoreReply(service_, d, {1, 0, 0, 0});
  };
  OpenService(serviceRecorder);
  Recorder clientRecorder;
  ASSERT_NO_FATAL_FAILURE(OpenClient(&clientRecorder));
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] { return Request(client_, clientChannel_, kEndpointService, 3, {}).status == VQ_S_OK; }, 10s));

  std::thread slow([&] {
    const SendResult r = Request(client_, clientChannel_, kEndpointService, 1, {}, 5000);
    // The service closed its end while the handler ran: the request ends then.
    EXPECT_EQ(relayhub::kStatusPeerGone, r.status);
  });
  ASSERT_TRUE(vqtest::WaitUntil([&] { return slowStarted.load(); }, 5s));
  const SendResult quick = Request(client_, clientChannel_, kEndpointService, 3, {});
  EXPECT_EQ(VQ_S_OK, quick.status);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), quick.reply);
  EXPECT_FALSE(slowDone.load()) << "the quick reply came while the slow handler still ran";

  ASSERT_EQ(VQ_S_OK, service_->CloseChannel(serviceChannel_));
  serviceChannel_ = nullptr;
  EXPECT_TRUE(slowDone.load()) << "CloseChannel returned before the handler";
  EXPECT_EQ(0, serviceRecorder.running.load());
  slow.join();
  const int delivered = serviceRecorder.finished.load();
  const uint8_t byte = 1;
  clientChannel_->Send(kEndpointService, 0, 5, &byte, 1, nullptr, nullptr, 0);
  Sleep(300);
  EXPECT_EQ(delivered, serviceRecorder.finished.load()) << "nothing is delivered after CloseChannel";
}

// CloseChannel on a thread of its own; false when it has not returned within
// the bound (the thread is left behind, stuck).
bool ClosesWithin(ICallCenter* center, IChannel* channel, std::chrono::milliseconds bound) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread closer([center, channel, closed] {
    center->CloseChannel(channel);
    *closed = true;
  });
  if (!vqtest::WaitUntil([&] { return closed->load(); }, bound)) {
    closer.detach();
    return false;
  }
  closer.join();
  return true;
}

// A client end opened and closed over and over, as a command-line tool does,
// while the service end comes and goes and sends one-way messages all the
// time: whatever the client's threads are doing (linking, reading, posting
// the next read, delivering), CloseChannel returns.
TEST_F(RelayTest, ClientEndsThatOpenAndCloseAtOnceAlwaysClose) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  // Both outlive a CloseChannel that never returns.
  static Recorder serviceRecorder;
  static Recorder clientRecorder;
  service_ = NewCenter();
  ASSERT_NE(nullptr, service_);
  ICallCenter* const service = service_;
  serviceRecorder.answer = [service](MessageDescriptor& d) { StoreReply(service, d, {1}); };
  // Channels are never freed, so the sender may use one that has closed.
  std::atomic<IChannel*> open{nullptr};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint8_t n = 0; !stop; ++n) {
      if (IChannel* channel = open.load()) channel->Send(kEndpointClient, 0, 2, &n, 1, nullptr, nullptr, 0);
      if (n % 16 == 0) Sleep(1);
    }
  });
  constexpr int kRounds = 150;
  int answered = 0;
  std::string stuck;
  for (int round = 0; round < kRounds && stuck.empty(); ++round) {
    if (round % 10 == 0) {  // the service end goes, or comes back
      if (IChannel* was = open.exchange(nullptr)) {
        if (!ClosesWithin(service, was, 30s)) stuck = "the service end, round " + std::to_string(round);
      } else {
        open = service->OpenChannel(kEndpointService, 0, &serviceRecorder, 0);
        EXPECT_NE(nullptr, open.load());
      }
    }
    ICallCenter* center = NewCenter();
    IChannel* channel = center ? center->OpenChannel(kEndpointClient, 0, &clientRecorder, 0) : nullptr;
    EXPECT_NE(nullptr, channel);
    if (!channel) break;
    // Every other round a request first, which finds the service or not.
    if (round % 2 == 1) answered += Request(center, channel, kEndpointService, 3, {}, 2000).status == VQ_S_OK;
    if (stuck.empty() && !ClosesWithin(center, channel, 30s)) stuck = "a client end, round " + std::to_string(round);
  }
  stop = true;
  sender.join();
  ASSERT_EQ("", stuck) << "CloseChannel did not return";
  if (IChannel* was = open.exchange(nullptr)) {
    EXPECT_TRUE(ClosesWithin(service, was, 30s));
  }
  EXPECT_GT(answered, 0) << "some rounds found the service and were answered";
}

// A burst of slow requests: at most kMaxDeliveryThreads run at once, the
// others wait their turn and are all answered, and the threads the burst
// needed end once the channel is quiet again.
TEST_F(RelayTest, DeliveryThreadsAreBoundedAndEndWhenIdle) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  std::atomic<int> peak{0};
  Recorder serviceRecorder;
  serviceRecorder.answer = [&](MessageDescriptor& d) {
    int now = serviceRecorder.running.load(), seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    Sleep(300);
    StoreReply(service_, d, {d.payload ? d.payload[0] : uint8_t{0}});
  };
  OpenService(serviceRecorder);
  Recorder clientRecorder;
  ASSERT_NO_FATAL_FAILURE(OpenClient(&clientRecorder));
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] { return Request(client_, clientChannel_, kEndpointService, 2, {1}, 2000).status == VQ_S_OK; }, 10s));
  const int threadsBefore = vq::ThreadsOfThisProcess();
  constexpr int kRequests = relayhub::kMaxDeliveryThreads + 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i)
    senders.emplace_back([&, i] {
      const SendResult r = Request(client_, clientChannel_, kEndpointService, 2, {static_cast<uint8_t>(i)}, 10000);
      if (r.status == VQ_S_OK && r.reply == std::vector<uint8_t>{static_cast<uint8_t>(i)}) ++answered;
    });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(kRequests, answered.load());
  EXPECT_LE(peak.load(), static_cast<int>(relayhub::kMaxDeliveryThreads));
  EXPECT_GE(peak.load(), 2) << "slow requests ran side by side";
  int threadsNow = 0;
  EXPECT_TRUE(vqtest::WaitUntil([&] { return (threadsNow = vq::ThreadsOfThisProcess()) <= threadsBefore; }, 15s))
      << threadsBefore << " threads before the burst, " << threadsNow << " after";
  // The threads that ended had started reads and writes; the link still works
  // both ways.
  const SendResult after = Request(client_, clientChannel_, kEndpointService, 2, {7}, 5000);
  EXPECT_EQ(VQ_S_OK, after.status);
  EXPECT_EQ(std::vector<uint8_t>{7}, after.reply);
  const uint8_t byte = 3;
  EXPECT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 5, &byte, 1, nullptr, nullptr, 0));
  EXPECT_TRUE(vqtest::WaitUntil([&] { return clientRecorder.Count(5) == 1; }, 5s));
}

// At rest a link keeps one thread at each end: the client end's process
// one for its link (no thread stays to connect once it is linked, whether
// the service was there first or came later, and again after the service
// restarted), the service end one per linked client beside its accepting
// thread, and two idle threads (for its next sends in a row, and for a
// reader to stand by while the request that starts them is delivered).
// Messages that
// flow in between (requests one after another and at once, and one-way
// messages that come alone) may take more threads; once they stop, the
// extra ones end. Each lone message was delivered, and found two threads
// standing by (one to deliver it, one to read on). The
// thread that stays wakes only for what it reads: over a rest of some
// seconds it wakes without a read at most once (its last wait with a
// time-out, from before the others left).
TEST_F(RelayTest, AtRestEachLinkKeepsOneThreadAtEachEndThatWakesOnlyToRead) {
  SetEnv(relayhub::kQuietWakesVariable, "1");
  // Longer than any period a thread at rest could wake with, several times.
  constexpr DWORD kRestMs = 5000;
  // How long a count may take to come down: threads beside the one that
  // stays end within a second or two, and the machine may be loaded.
  constexpr auto kSettle = 30s;
  auto requests = [](ICallCenter* center, IChannel* channel, uint32_t to) {
    for (uint8_t i = 0; i < 20; ++i) {
      const SendResult r = Request(center, channel, to, 2, {i}, 5000);
      ASSERT_EQ(VQ_S_OK, r.status);
      ASSERT_EQ(std::vector<uint8_t>{i}, r.reply);
    }
    std::vector<std::thread> together;
    for (uint8_t i = 0; i < 4; ++i)
      together.emplace_back([=] { EXPECT_EQ(VQ_S_OK, Request(center, channel, to, 2, {i}, 5000).status); });
    for (auto& t : together) t.join();
  };
  auto settlesAt = [&](int most) {
    int now = 0;
    const bool settled = vqtest::WaitUntil([&] { return (now = vq::ThreadsOfThisProcess()) <= most; }, kSettle);
    EXPECT_TRUE(settled) << now << " threads, at most " << most << " expected at rest";
  };

  static constexpr struct {
    const char* name;
    bool serviceFirst;
  } kCases[] = {{"the service up when the client opens", true}, {"the service starting after the client", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int unlinked = vq::ThreadsOfThisProcess();
    auto service = std::make_unique<vqtest::ChildProcess>();
    auto serviceOpen = [&] {
      return JournalCount("service pid " + std::to_string(service->Pid()) + ": open service end") > 0;
    };
    if (c.serviceFirst) {
      ASSERT_TRUE(StartPeer(*service, "service", "echo"));
      ASSERT_TRUE(vqtest::WaitUntil(serviceOpen, 10s));
    }
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(OpenClient(&recorder));
    if (!c.serviceFirst) {
      ASSERT_TRUE(StartPeer(*service, "service", "echo"));
    }
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "linked" : "linked again after the service restarted");
      if (run == 1) {
        service = std::make_unique<vqtest::ChildProcess>();  // the one before was killed
        ASSERT_TRUE(StartPeer(*service, "service", "echo"));
      }
      ASSERT_TRUE(vqtest::WaitUntil(
          [&] { return Request(client_, clientChannel_, kEndpointService, 2, {1}, 1000).status == VQ_S_OK; }, 10s))
          << service->Output();
      ASSERT_NO_FATAL_FAILURE(requests(client_, clientChannel_, kEndpointService));
      settlesAt(unlinked + 1);
      if (run == 1) {
        Sleep(kRestMs);
        CloseChannels();
        const int quiet = QuietWakes("client");
        EXPECT_GE(quiet, 0) << "the close said nothing of the wakes";
        EXPECT_LE(quiet, 1) << "the client end's thread woke without a read at rest";
      }
      service->Kill();
      ASSERT_TRUE(service->Wait(5s).has_value());
    }
  }

  // The service end in this process, with clients of the test's own that
  // start no thread here: as many as it takes, so that it also rests with
  // every connection taken.
  constexpr uint32_t kLoneType = 3;
  Recorder serviceRecorder;
  serviceRecorder.answer = [&](MessageDescriptor& d) {
    // Long enough that the thread standing by beside the one delivering
    // starts the next read before the delivery ends.
    if (d.type == kLoneType) Sleep(5);
    else StoreReply(service_, d, {d.payload ? d.payload[0] : uint8_t{0}});
  };
  OpenService(serviceRecorder);
  const int accepting = vq::ThreadsOfThisProcess();
  constexpr int kClients = static_cast<int>(relayhub::kMaxConnections);
  std::vector<HANDLE> raws;
  for (int i = 0; i < kClients; ++i) {
    raws.push_back(OpenRaw());
    ASSERT_NE(INVALID_HANDLE_VALUE, raws.back());
  }
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() >= kClients; }, 10s));
  // One-way messages that come alone, each once the one before it was
  // delivered (the two threads standing by then both wake for the next),
  // then requests on every connection, some at once, then none.
  constexpr int kLone = 60;
  for (uint8_t i = 0; i < kLone; ++i) {
    uint8_t frame[relayhub::kFrameHeaderSize + 1];
    relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, kLoneType, 1}, frame);
    frame[relayhub::kFrameHeaderSize] = i;
    DWORD io = 0;
    ASSERT_TRUE(WriteFile(raws[0], frame, sizeof frame, &io, nullptr));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return serviceRecorder.finished == i + 1; }, 10s))
        << "lone message " << int{i} << " was not delivered";
  }
  for (int round = 0; round < 10; ++round)
    for (HANDLE raw : raws) {
      uint8_t frame[relayhub::kFrameHeaderSize];
      relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 1, 2, 0}, frame);
      DWORD io = 0;
      ASSERT_TRUE(WriteFile(raw, frame, sizeof frame, &io, nullptr));
    }
  for (HANDLE raw : raws) {
    uint8_t reply[10 * (relayhub::kFrameHeaderSize + 1)];
    DWORD got = 0, io = 0;
    while (got < sizeof reply && ReadFile(raw, reply + got, sizeof reply - got, &io, nullptr) && io) got += io;
    EXPECT_EQ(sizeof reply, got) << "every request was answered";
  }
  settlesAt(accepting + kClients + 2);
  Sleep(kRestMs);
  CloseChannels();
  const int quiet = QuietWakes("service");
  EXPECT_GE(quiet, 0) << "the close said nothing of the wakes";
  EXPECT_LE(quiet, 1) << "a thread of the service end woke without a read at rest";
  // Two threads stood by through the lone messages: the one that started a
  // read left to it did not send the other away as it came back. Only a
  // stall of the machine between two messages (longer than a thread stands
  // by beside another) leaves one alone for the next.
  const int alone = SaidAtClose("service", "lone messages read with no other thread standing by: at most ");
  EXPECT_GE(alone, 0) << "the close said nothing of the lone messages";
  EXPECT_LT(alone, kLone / 4) << "lone messages found a thread standing by alone";
  for (HANDLE raw : raws) CloseHandle(raw);
}

// Sends a one-byte request from a raw client and reads until its reply
// comes, answering on the way each request of the service with its byte
// plus one. The reply's byte, or -1 when none came.
int RawRequest(HANDLE raw, uint32_t id, uint32_t type, uint8_t byte) {
  uint8_t frame[relayhub::kFrameHeaderSize + 1];
  relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, id, type, 1}, frame);
  frame[relayhub::kFrameHeaderSize] = byte;
  DWORD io = 0;
  if (!WriteFile(raw, frame, sizeof frame, &io, nullptr)) return -1;
  int reply = -1;
  bool failed = false;
  relaytest::ReadRawFrames(
      raw, [&] { return reply >= 0 || failed; },
      [&](const relayhub::FrameHeader& header, relayhub::Payload& payload) {
        if (header.kind == relayhub::FrameKind::Request && payload.size() == 1) {
          relayhub::EncodeFrameHeader({relayhub::FrameKind::Reply, header.id, header.type, 1}, frame);
          frame[relayhub::kFrameHeaderSize] = static_cast<uint8_t>(payload.data()[0] + 1);
          failed = !WriteFile(raw, frame, sizeof frame, &io, nullptr);
        } else if (header.kind == relayhub::FrameKind::Reply && header.id == id && payload.size() == 1) {
          reply = payload.data()[0];
        }
      });
  return reply;
}

// Requests one after another wake one thread each at the service end. Each
// read is taken by the thread that started it: the system has that thread
// finish the read (under Wine it wakes for every completion of its reads),
// so a read taken by another costs a second thread's wake before the
// request is delivered. And the next read is not handed to the thread
// standing by beside, which would wake for it before the reply goes out:
// the taker starts it once it has delivered. Only a few reads are taken by
// another thread: the first after it came, and one after each stall of the
// machine longer than a thread stands by beside another (it leaves, and a
// new one comes).
TEST_F(RelayTest, RequestsInARowWakeOneThreadEach) {
  SetEnv(relayhub::kQuietWakesVariable, "1");
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) { StoreReply(service_, d, {d.payload ? d.payload[0] : uint8_t{0}}); };
  OpenService(recorder);
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(LinkRaws(1, raws));
  constexpr uint32_t kRequests = 100;
  for (uint32_t i = 1; i <= kRequests; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(byte, RawRequest(raws[0], i, 2, byte)) << "request " << i;
  }
  CloseChannels();
  CloseHandle(raws[0]);
  const int foreign = SaidAtClose("service",
                                  "reads taken by another thread than the one that started them: at most ");
  EXPECT_GE(foreign, 0) << "the close said nothing of the reads taken";
  EXPECT_LT(foreign, static_cast<int>(kRequests / 4)) << "of " << kRequests << " requests in a row";
  const int handed = SaidAtClose("service", "reads handed to another thread to start: at most ");
  EXPECT_GE(handed, 0) << "the close said nothing of the reads handed on";
  EXPECT_LT(handed, static_cast<int>(kRequests / 4)) << "of " << kRequests << " requests in a row";
}

// A handler that sends a request to its own peer and waits for the reply,
// while the read after its own request is left for after its delivery: the
// send starts that read, so the reply is read at once and not when the
// thread standing by beside looks for a read to start. Plain requests in
// between bring back the two threads standing by that leave a read so.
TEST_F(RelayTest, AHandlerThatSendsARequestHasItsReplyReadAtOnce) {
  SetEnv(relayhub::kQuietWakesVariable, "1");
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) {
    const uint8_t byte = d.payload ? d.payload[0] : uint8_t{0};
    if (d.type != 7) return StoreReply(service_, d, {byte});
    const SendResult asked = Request(service_, serviceChannel_, kEndpointClient, 8, {byte});
    if (asked.status == VQ_S_OK) StoreReply(service_, d, asked.reply);
  };
  OpenService(recorder);
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(LinkRaws(1, raws));
  uint32_t id = 1;
  for (uint8_t round = 0; round < 10; ++round) {
    for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(i, RawRequest(raws[0], id++, 2, i)) << "round " << int{round};
    ASSERT_EQ(round + 1, RawRequest(raws[0], id++, 7, round)) << "round " << int{round};
  }
  CloseChannels();
  CloseHandle(raws[0]);
  const int late = SaidAtClose("service", "reads left for after a delivery and started by another thread: at most ");
  EXPECT_EQ(0, late) << "replies to the handlers' requests waited for a thread to look for their read";
}

// One-way messages the service sends before any client links reach the
// first client that does; all one-way messages arrive in the order they were
// sent, held or not. Requests are never held.
TEST_F(RelayTest, OneWayMessagesAreHeldForTheNextClientAndKeepTheirOrder) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  Recorder serviceRecorder;
  OpenService(serviceRecorder);
  std::vector<std::vector<uint8_t>> sent;
  auto sendOneWay = [&](uint8_t value) {
    sent.push_back({value});
    ASSERT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 2, &value, 1, nullptr, nullptr, 0));
  };
  for (uint8_t i = 0; i < 3; ++i) sendOneWay(i);
  EXPECT_EQ(relayhub::kStatusNotConnected, Request(service_, serviceChannel_, kEndpointClient, 3, {}).status);

  Recorder clientRecorder;
  // Each handler takes a little time, so deliveries on several threads would
  // overtake each other.
  clientRecorder.answer = [](MessageDescriptor& d) { Sleep(d.payloadLength && d.payload[0] % 3 == 0 ? 5 : 0); };
  ASSERT_NO_FATAL_FAILURE(OpenClient(&clientRecorder));
  // Whether these go before or after the service sees the link, they follow the held ones.
  for (uint8_t i = 10; i < 60; ++i) sendOneWay(i);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return clientRecorder.finished.load() >= static_cast<int>(sent.size()); },
                                10s));
  std::lock_guard<std::mutex> lock(clientRecorder.mutex);
  EXPECT_EQ(sent, clientRecorder.payloads);
}

// The watchdog's query must not wait behind a stream of events: while the
// client's handler is stuck on the first of more one-way messages than the
// pipe holds, a request from the service is still answered, and the stream
// then arrives whole and in order.
TEST_F(RelayTest, ARequestIsAnsweredWhileOneWayDeliveriesAreHeldUp) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  Recorder serviceRecorder;
  OpenService(serviceRecorder);
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, gate);
  std::atomic<bool> held{false};
  Recorder clientRecorder;
  clientRecorder.answer = [&](MessageDescriptor& d) {
    if (d.type == 2) {
      held = true;
      WaitForSingleObject(gate, 60000);
    }
    if (d.type == 3) StoreReply(client_, d, {1, 0, 0, 0});
  };
  // Whatever the outcome, the held handler goes on and the channels close
  // while the recorder, the gate and the flag are still there.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } finish{[this, gate] {
    SetEvent(gate);
    CloseChannels();
    CloseHandle(gate);
  }};
  // The client end links before OpenChannel returns; the service end adopts
  // the connection on its own thread, which may come later.
  const int linkedBefore = Linked();
  ASSERT_NO_FATAL_FAILURE(OpenClient(&clientRecorder));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() > linkedBefore; }, 10s));

  // 8 bytes each, so the stream is several times the pipe's 64 KiB.
  constexpr uint32_t kEvents = 20000;
  for (uint32_t i = 0; i < kEvents; ++i) {
    uint8_t payload[8] = {};
    std::memcpy(payload, &i, sizeof i);
    ASSERT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 2, payload, sizeof payload, nullptr, nullptr, 0));
  }
  ASSERT_TRUE(vqtest::WaitUntil([&] { return held.load(); }, 10s));
  // A bound far above any load, so only a request stuck behind the stream fails.
  const SendResult alive = Request(service_, serviceChannel_, kEndpointClient, 3, {}, 30000);
  EXPECT_EQ(VQ_S_OK, alive.status);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), alive.reply);
  EXPECT_EQ(1, clientRecorder.Count(2)) << "the first one-way handler was still held";

  SetEvent(gate);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return clientRecorder.Count(2) == static_cast<int>(kEvents); }, 60s));
  std::lock_guard<std::mutex> lock(clientRecorder.mutex);
  uint32_t next = 0;
  for (size_t i = 0; i < clientRecorder.types.size(); ++i) {
    if (clientRecorder.types[i] != 2) continue;
    uint32_t value = 0;
    std::memcpy(&value, clientRecorder.payloads[i].data(), sizeof value);
    ASSERT_EQ(next, value) << "one-way messages out of order";
    ++next;
  }
}

// A client that sends and closes at once (a command-line tool saying it
// exits) loses nothing: enough to fill the pipe, so that most of it still
// waits in the client's queue when CloseChannel is called.
TEST_F(RelayTest, OneWayMessagesSentJustBeforeCloseAllArrive) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  Recorder serviceRecorder;
  OpenService(serviceRecorder);
  ASSERT_NO_FATAL_FAILURE(OpenClient(nullptr));  // linked before it returns, the service being up
  constexpr int kMessages = 200;
  std::vector<uint8_t> payload(4096);
  for (int i = 0; i < kMessages; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(VQ_S_OK, clientChannel_->Send(kEndpointService, 0, 8, payload.data(),
                                            static_cast<uint32_t>(payload.size()), nullptr, nullptr, 0));
  }
  client_->CloseChannel(clientChannel_);
  clientChannel_ = nullptr;
  ASSERT_TRUE(vqtest::WaitUntil([&] { return serviceRecorder.Count(8) >= kMessages; }, 20s))
      << serviceRecorder.Count(8) << " of " << kMessages << " arrived";
  std::lock_guard<std::mutex> lock(serviceRecorder.mutex);
  ASSERT_EQ(static_cast<size_t>(kMessages), serviceRecorder.payloads.size());
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(static_cast<uint8_t>(i), serviceRecorder.payloads[i][0]) << i;
}

TEST_F(RelayTest, HeldMessagesAreBounded) {
  Recorder recorder;
  OpenService(recorder);
  const uint8_t byte = 0;
  int held = 0;
  while (held < 1000 && serviceChannel_->Send(kEndpointClient, 0, 2, &byte, 1, nullptr, nullptr, 0) == VQ_S_OK)
    ++held;
  EXPECT_EQ(256, held);
  EXPECT_EQ(relayhub::kStatusNotConnected,
            serviceChannel_->Send(kEndpointClient, 0, 2, &byte, 1, nullptr, nullptr, 0));
}

// Private memory committed in this process: what the library's buffers take.
uint64_t CommittedBytes() {
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;  // wrapped
  }
  return total;
}

constexpr uint64_t kMiB = 1024 * 1024;

bool Disconnected(HANDLE raw) { return !PeekNamedPipe(raw, nullptr, 0, nullptr, nullptr, nullptr); }

void WriteRaw(HANDLE raw, const void* bytes, DWORD length) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(raw, bytes, length, &written, nullptr));
  ASSERT_EQ(length, written);
}

// Clients that send a header announcing the largest payload and three bytes
// of it: the service's memory must not follow the announcement, and each
// connection is dropped once its frame stays unfinished past the bound.
TEST_F(RelayTest, AnnouncedFramesTakeNoMemoryAndUnfinishedOnesAreDropped) {
  SetEnv(relayhub::kPartialFrameVariable, "1500");
  Recorder recorder;
  OpenService(recorder);
  constexpr int kClients = 12;
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(LinkRaws(kClients, raws));
  const uint64_t before = CommittedBytes();
  const int droppedBefore = JournalCount("frame not completed within 1500 ms");
  uint8_t frame[relayhub::kFrameHeaderSize + 3] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 1, 2, relayhub::kMaxPayload}, frame);
  for (HANDLE raw : raws) ASSERT_NO_FATAL_FAILURE(WriteRaw(raw, frame, sizeof frame));
  uint64_t peak = before;
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] {
        peak = std::max(peak, CommittedBytes());
        return JournalCount("frame not completed within 1500 ms") >= droppedBefore + kClients;
      },
      20s))
      << "every unfinished frame drops its connection";
  for (HANDLE raw : raws) {
    EXPECT_TRUE(vqtest::WaitUntil([&] { return Disconnected(raw); }, 5s));
    CloseHandle(raw);
  }
  // 12 announced frames would be 192 MiB.
  EXPECT_LT(peak - before, 8 * kMiB) << (peak - before) / kMiB << " MiB more while the frames were announced";
  EXPECT_EQ(0, recorder.finished.load());
}

// A raw client's request (id 7, type 3) is answered with the service's reply.
bool Answered(HANDLE raw) {
  uint8_t frame[relayhub::kFrameHeaderSize];
  relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 7, 3, 0}, frame);
  DWORD io = 0, got = 0;
  uint8_t answer[relayhub::kFrameHeaderSize + 4] = {};
  if (!WriteFile(raw, frame, sizeof frame, &io, nullptr)) return false;
  while (got < sizeof answer && ReadFile(raw, answer + got, sizeof answer - got, &io, nullptr) && io) got += io;
  return got == sizeof answer && answer[relayhub::kFrameHeaderSize] == 1;
}

// With every connection taken, no instance of the pipe listens: one more
// client is not taken and then dropped, its open finds the pipe busy, and
// once a connection comes free it is served.
TEST_F(RelayTest, AClientBeyondTheCapWaitsForAFreeConnection) {
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) { StoreReply(service_, d, {1, 0, 0, 0}); };
  OpenService(recorder);
  const std::string full = "all " + std::to_string(relayhub::kMaxConnections) + " connections taken";
  const int fullBefore = JournalCount(full);
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(TakeEveryConnection(raws));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return JournalCount(full) > fullBefore; }, 5s));
  const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
  HANDLE extra = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  EXPECT_EQ(INVALID_HANDLE_VALUE, extra) << "no connection is made beyond the cap";
  EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), error);
  if (extra != INVALID_HANDLE_VALUE) CloseHandle(extra);
  EXPECT_EQ(fullBefore + 1, JournalCount(full)) << "said once while the cap holds";
  // The others are served as before, and a place that comes free is taken.
  EXPECT_TRUE(Answered(raws.front()));
  CloseHandle(raws.back());
  raws.pop_back();
  HANDLE again = OpenRaw();
  ASSERT_NE(INVALID_HANDLE_VALUE, again) << "the freed connection is taken";
  EXPECT_TRUE(Answered(again));
  CloseHandle(again);
  for (HANDLE raw : raws) CloseHandle(raw);
}

// 50 short-lived clients start at once while every connection is taken, and
// each sends its requests at once: every call either succeeds or finds no
// service linked, none sees the service go away, each says once that it
// waits, and each links once connections come free.
TEST_F(RelayTest, ClientsBeyondTheCapWaitAndNeverSeeTheServiceGoAway) {
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) {
    if (d.type == 2) StoreReply(service_, d, std::vector<uint8_t>(d.payload, d.payload + d.payloadLength));
  };
  OpenService(recorder);
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(TakeEveryConnection(raws));

  constexpr int kClients = 50;
  std::vector<std::unique_ptr<vqtest::ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<vqtest::ChildProcess>());
    ASSERT_TRUE(StartPeer(*clients.back(), "client", "burst", 120));
  }
  auto JournalOf = [&](const vqtest::ChildProcess& c) {
    std::string lines;
    const std::string pid = " pid " + std::to_string(c.Pid()) + ":";
    for (const auto& line : JournalLines())
      if (line.find(pid) != std::string::npos || line.find("service pid") != std::string::npos) lines += line + "\n";
    return lines;
  };
  auto waitLine = [&](const vqtest::ChildProcess& c) {
    return "client pid " + std::to_string(c.Pid()) + ": waiting for a free connection";
  };
  // Every client found the service full before a connection comes free.
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [&](const auto& c) { return JournalCount(waitLine(*c)) > 0; });
      },
      60s));
  for (HANDLE raw : raws) CloseHandle(raw);

  int succeeded = 0, notLinked = 0;
  for (const auto& c : clients) {
    const std::optional<DWORD> exit = c->Wait(120s);
    const std::string output = c->Output();
    SCOPED_TRACE("client pid " + std::to_string(c->Pid()) + ":\n" + output);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(0u, *exit) << "it linked";
    EXPECT_NE(std::string::npos, output.find("linked"));
    EXPECT_EQ(1, JournalCount(waitLine(*c))) << "said once; its journal:\n" << JournalOf(*c);
    int statuses = 0;
    for (size_t at = output.find("status "); at != std::string::npos; at = output.find("status ", at + 1)) {
      const unsigned long status = std::strtoul(output.c_str() + at + 7, nullptr, 16);
      ++statuses;
      if (status == VQ_S_OK) {
        ++succeeded;
      } else {
        EXPECT_EQ(static_cast<unsigned long>(relayhub::kStatusNotConnected), status) << std::hex << status;
        ++notLinked;
      }
    }
    EXPECT_EQ(8, statuses);
  }
  std::printf("%d calls succeeded, %d found no service linked\n", succeeded, notLinked);
}

// Connections that never send the hello, opened before and after the real
// client (more of them than there are connections): each is dropped, none
// takes a request of the service, and the real client answers every one.
TEST_F(RelayTest, ConnectionsWithoutTheHelloAreDroppedAndTakeNoRequests) {
  Recorder recorder;
  OpenService(recorder);
  const std::string noHello = "no hello within " + std::to_string(relayhub::kHelloMs) + " ms";
  const int droppedBefore = JournalCount(noHello);
  constexpr int kBefore = 12, kAfter = 8;
  std::vector<HANDLE> mute;
  for (int i = 0; i < kBefore; ++i) {
    mute.push_back(OpenRaw(false));
    ASSERT_NE(INVALID_HANDLE_VALUE, mute.back());
  }
  vqtest::ChildProcess real;
  ASSERT_TRUE(StartPeer(real, "client", "echo", 60));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return recorder.Count(kHelloType) > 0; }, 20s)) << real.Output();

  // The watchdog's queries, from now until every mute connection is gone.
  std::atomic<bool> done{false};
  std::atomic<int> queries{0}, failures{0};
  std::string failed;
  std::thread watchdog([&] {
    for (uint8_t n = 0; !done; ++n) {
      const SendResult r = Request(service_, serviceChannel_, kEndpointClient, 2, {n, 7}, 5000);
      ++queries;
      if (r.status != VQ_S_OK || r.reply != std::vector<uint8_t>{n, 7}) {
        ++failures;
        failed += " " + std::to_string(r.status);
      }
      Sleep(50);
    }
  });
  for (int i = 0; i < kAfter; ++i) {
    // Beyond the cap these wait until the first ones have been dropped.
    mute.push_back(OpenRaw(false, 30s));
    EXPECT_NE(INVALID_HANDLE_VALUE, mute.back());
  }
  EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount(noHello) >= droppedBefore + kBefore + kAfter; }, 30s));
  for (HANDLE raw : mute) {
    if (raw == INVALID_HANDLE_VALUE) continue;
    EXPECT_TRUE(vqtest::WaitUntil([&] { return Disconnected(raw); }, 10s));
    CloseHandle(raw);
  }
  // A last query after the mute ones are gone.
  const int seen = queries;
  EXPECT_TRUE(vqtest::WaitUntil([&] { return queries > seen; }, 20s));
  done = true;
  watchdog.join();
  EXPECT_EQ(0, failures.load()) << "of " << queries << " queries; statuses:" << failed;
  EXPECT_EQ(JournalCount(noHello), droppedBefore + kBefore + kAfter) << "each said once";
  real.Kill();
}

// Two clients wait for the service; what it says at start-up (event 21)
// reaches both, after the first start and after a restart. A client that
// comes once the service is up, after others took it, does not get it.
TEST_F(RelayTest, EveryClientWaitingForTheServiceHearsItsStart) {
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  Recorder first, second;
  ASSERT_NO_FATAL_FAILURE(OpenClient(&first));
  ICallCenter* otherCenter = NewCenter();
  ASSERT_NE(nullptr, otherCenter);
  IChannel* other = otherCenter->OpenChannel(kEndpointClient, 0, &second, 0);
  ASSERT_NE(nullptr, other);
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } closeOther{[&] {
    CloseChannels();
    otherCenter->CloseChannel(other);
  }};
  auto waiting = [&](ICallCenter* center, IChannel* channel) {
    return Request(center, channel, kEndpointService, 3, {}, 200).status == relayhub::kStatusNotConnected;
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "first start" : "restart");
    ASSERT_TRUE(vqtest::WaitUntil([&] { return waiting(client_, clientChannel_) && waiting(otherCenter, other); },
                                  10s));
    Recorder serviceRecorder;
    ASSERT_NO_FATAL_FAILURE(OpenService(serviceRecorder));
    const uint8_t start = 1;
    EXPECT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 21, &start, 1, nullptr, nullptr, 0));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return first.Count(21) == run && second.Count(21) == run; }, 10s))
        << first.Count(21) << " and " << second.Count(21) << " of " << run;
    if (run == 1) {
      Recorder late;
      ICallCenter* lateCenter = NewCenter();
      ASSERT_NE(nullptr, lateCenter);
      IChannel* lateChannel = lateCenter->OpenChannel(kEndpointClient, 0, &late, 0);  // links at once
      ASSERT_NE(nullptr, lateChannel);
      // Once it is linked, event 22 reaches it; anything held would have come first.
      EXPECT_TRUE(vqtest::WaitUntil(
          [&] {
            serviceChannel_->Send(kEndpointClient, 0, 22, &start, 1, nullptr, nullptr, 0);
            return late.Count(22) > 0;
          },
          10s));
      lateCenter->CloseChannel(lateChannel);
      EXPECT_EQ(0, late.Count(21)) << "the late client does not hear the start again";
    }
    service_->CloseChannel(serviceChannel_);
    serviceChannel_ = nullptr;
  }
}

// A client that never reads: what waits for it stays within the limit, in
// memory, and the connection is dropped once its writes stop completing.
TEST_F(RelayTest, AClientThatNeverReadsIsDroppedWithItsMemoryBounded) {
  SetEnv(relayhub::kDrainVariable, "1000");
  Recorder recorder;
  OpenService(recorder);
  const int linkedBefore = Linked();
  HANDLE raw = OpenRaw();
  ASSERT_NE(INVALID_HANDLE_VALUE, raw);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() > linkedBefore; }, 10s));
  const int droppedBefore = JournalCount("not taken by the peer within 1000 ms");
  const uint64_t before = CommittedBytes();
  const std::vector<uint8_t> event(64 * 1024, 6);
  uint64_t whenFull = 0;
  VqResult status = VQ_S_OK;
  for (int i = 0; i < 4000 && status == VQ_S_OK; ++i)
    status = serviceChannel_->Send(kEndpointClient, 0, 2, event.data(), static_cast<uint32_t>(event.size()), nullptr,
                                   nullptr, 0);
  whenFull = CommittedBytes();
  EXPECT_EQ(relayhub::kStatusQueueFull, status) << "the queue has a limit";
  EXPECT_LT(whenFull - before, relayhub::kMaxQueuedBytes + 8 * kMiB) << (whenFull - before) / kMiB << " MiB queued";
  EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount("not taken by the peer within 1000 ms") > droppedBefore; },
                                20s));
  EXPECT_TRUE(vqtest::WaitUntil([&] { return Disconnected(raw); }, 5s));
  EXPECT_TRUE(vqtest::WaitUntil([&] { return CommittedBytes() < before + 8 * kMiB; }, 5s))
      << "the queue's memory is given back";
  CloseHandle(raw);
}

// The one-way frames of type `type` a raw client end reads until `count`
// have come (or the pipe fails), in order; their first four bytes.
std::vector<uint32_t> ReadOneWay(HANDLE raw, uint32_t type, size_t count, std::vector<uint32_t>* lengths) {
  std::vector<uint32_t> firsts;
  relaytest::ReadRawFrames(
      raw, [&] { return firsts.size() >= count; },
      [&](const relayhub::FrameHeader& header, relayhub::Payload& payload) {
        if (header.kind != relayhub::FrameKind::OneWay || header.type != type || header.length < 4) return;
        firsts.push_back(vq::LoadLE32(payload.data()));
        lengths->push_back(header.length);
      });
  return firsts;
}

// A send to several clients whose pipes are full leaves their writes to one
// pool thread, which writes for all of them in turns: the service end
// starts no thread for it beyond the ones it keeps idle. A client that
// never reads is dropped at the drain bound without holding up the others
// in the meantime, and every other one gets every message, in order.
TEST_F(RelayTest, ASendToManyFullClientsNeedsOneThreadAndAStuckOneHoldsUpNoOther) {
  SetEnv(relayhub::kDrainVariable, "5000");
  Recorder recorder;
  OpenService(recorder);
  const int unlinked = vq::ThreadsOfThisProcess();
  constexpr int kClients = 8;
  std::vector<HANDLE> raws;
  ASSERT_NO_FATAL_FAILURE(LinkRaws(kClients, raws));
  // A reader for each connection and the threads kept idle (and under Wine
  // one more that the process starts for itself once it has linked).
  int settled = 0;
  ASSERT_TRUE(vqtest::WaitUntil([&] { return (settled = vq::ThreadsOfThisProcess()) <= unlinked + kClients + 3; },
                                30s))
      << settled << " threads at rest, " << unlinked << " before the links";

  // A message larger than a pipe holds leaves a write under way on every
  // connection; smaller ones queue behind it, in more than one write.
  constexpr uint32_t kBigLength = 1 << 20, kSmall = 100, kSmallLength = 1024;
  std::vector<uint8_t> message(kBigLength, 0x6B);
  vq::StoreLE32(message.data(), 0);
  ASSERT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 9, message.data(), kBigLength, nullptr, nullptr, 0));
  for (uint32_t i = 1; i <= kSmall; ++i) {
    vq::StoreLE32(message.data(), i);
    ASSERT_EQ(VQ_S_OK,
              serviceChannel_->Send(kEndpointClient, 0, 9, message.data(), kSmallLength, nullptr, nullptr, 0));
  }
  // A thread for each writer would show within a second (six more than
  // the idle ones; one more may be any other thread of the process).
  int most = settled;
  vqtest::WaitUntil([&] { return (most = std::max(most, vq::ThreadsOfThisProcess())) > settled + 1; }, 1s);
  EXPECT_LE(most, settled + 1) << "threads started for the writes to " << kClients << " clients";

  // All but the first read; the first one, whose writes went out first,
  // never does.
  const int droppedBefore = JournalCount("not taken by the peer within 5000 ms");
  std::vector<std::vector<uint32_t>> firsts(kClients - 1), lengths(kClients - 1);
  std::vector<std::thread> readers;
  for (int i = 0; i + 1 < kClients; ++i)
    readers.emplace_back([&, i] { firsts[i] = ReadOneWay(raws[i + 1], 9, kSmall + 1, &lengths[i]); });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(droppedBefore, JournalCount("not taken by the peer within 5000 ms"))
      << "the others were written before the stuck one's bound passed";
  for (int i = 0; i + 1 < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i + 1));
    ASSERT_EQ(kSmall + 1, firsts[i].size());
    for (uint32_t k = 0; k <= kSmall; ++k) {
      EXPECT_EQ(k, firsts[i][k]) << "out of order";
      EXPECT_EQ(k == 0 ? kBigLength : kSmallLength, lengths[i][k]);
    }
  }
  EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount("not taken by the peer within 5000 ms") > droppedBefore; },
                                20s));
  EXPECT_TRUE(vqtest::WaitUntil([&] { return Disconnected(raws.front()); }, 5s));
  for (HANDLE raw : raws) CloseHandle(raw);
}

// A client that streams one-way messages faster than the handler takes them
// (held here): the service stops reading once what waits for delivery
// reaches its bound, so the client's writes stop, and the service's memory
// does not follow the stream. Once the handler goes on, every message
// arrives, in order.
TEST_F(RelayTest, AClientThatSendsFasterThanItsMessagesAreHandledIsHeldBack) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, gate);
  Recorder recorder;
  recorder.answer = [&](MessageDescriptor& d) {
    if (d.type == 8) WaitForSingleObject(gate, 60000);
  };
  OpenService(recorder);
  const int pausedBefore = JournalCount(": reading paused, ");
  HANDLE raw = OpenRaw();
  ASSERT_NE(INVALID_HANDLE_VALUE, raw);

  constexpr uint32_t kFrames = 1024, kPayload = 32 * 1024;  // 32 MiB in all
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    std::vector<uint8_t> frame(relayhub::kFrameHeaderSize + kPayload, 0x5A);
    for (uint32_t i = 0; i < kFrames; ++i) {
      relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, 8, kPayload}, frame.data());
      vq::StoreLE32(frame.data() + relayhub::kFrameHeaderSize, i);
      DWORD put = 0;
      if (!WriteFile(raw, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr)) return;
      written += put;
    }
  });
  // The writer stops when the service stops reading: no progress for a second.
  uint64_t seen = 0;
  for (int quiet = 0; quiet < 10 && written < uint64_t{kFrames} * kPayload;) {
    Sleep(100);
    const uint64_t now = written;
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_LT(written.load(), relayhub::kMaxIncomingBytes + relayhub::kMaxPayload / 2)
      << written / kMiB << " MiB taken while the handler was held";
  EXPECT_EQ(1, recorder.Count(8));
  EXPECT_EQ(pausedBefore + 1, JournalCount(": reading paused, ")) << "said once in the journal";

  SetEvent(gate);
  writer.join();
  EXPECT_TRUE(vqtest::WaitUntil([&] { return recorder.Count(8) == static_cast<int>(kFrames); }, 60s))
      << recorder.Count(8) << " of " << kFrames << " arrived";
  CloseHandle(raw);
  CloseHandle(gate);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  uint32_t next = 0;
  for (size_t i = 0; i < recorder.types.size(); ++i) {
    if (recorder.types[i] != 8) continue;
    ASSERT_EQ(next, vq::LoadLE32(recorder.payloads[i].data())) << "one-way messages out of order";
    ++next;
  }
}

// Clients of the same session linked before the real one that stall in the
// middle of a frame, or read and never answer (and so let the watchdog's
// query before the real client came run into its time-out): the service's
// requests reach the real client, and so do its events. (Which client the
// rule picks at every age of each is the native routing test's; this shows
// the channel applies it.)
TEST_F(RelayTest, MisbehavingClientsLinkedFirstDoNotTakeTheServicesMessages) {
  static const struct {
    const char* name;
    bool reads;  // else stalls after half a frame
  } kCases[] = {{"stalls in the middle of a frame", false}, {"reads and never answers", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dir_ = vqtest::MakeTempDirectory("relay");
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(OpenService(recorder));
    const int linkedBefore = Linked();
    HANDLE raw = OpenRaw();
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Linked() > linkedBefore; }, 10s));
    std::atomic<bool> stop{false};
    std::thread drain;
    if (c.reads) {
      drain = std::thread([&] {
        uint8_t sink[4096];
        DWORD got = 0;
        while (!stop && ReadFile(raw, sink, sizeof sink, &got, nullptr) && got) {
        }
      });
      EXPECT_EQ(relayhub::kStatusTimeout, Request(service_, serviceChannel_, kEndpointClient, 2, {0}, 300).status)
          << "the only client takes the query and does not answer";
    } else {
      uint8_t half[relayhub::kFrameHeaderSize + 10] = {};
      relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 1, 2, 100}, half);
      ASSERT_NO_FATAL_FAILURE(WriteRaw(raw, half, sizeof half));
    }
    vqtest::ChildProcess real;
    ASSERT_TRUE(StartPeer(real, "client", "echo"));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return recorder.Count(kHelloType) > 0; }, 10s)) << real.Output();

    for (uint8_t i = 0; i < 4; ++i) {
      const SendResult r = Request(service_, serviceChannel_, kEndpointClient, 2, {i, 9}, 1000);
      EXPECT_EQ(VQ_S_OK, r.status);
      EXPECT_EQ((std::vector<uint8_t>{i, 9}), r.reply) << "answered by the real client";
    }
    constexpr uint32_t kEvents = 20;
    const uint8_t event[8] = {6, 0, 0, 0, 1, 0, 0, 0};
    for (uint32_t i = 0; i < kEvents; ++i)
      EXPECT_EQ(VQ_S_OK, serviceChannel_->Send(kEndpointClient, 0, 2, event, 8, nullptr, nullptr, 0));
    // The peer counts the one-way messages it received: its hello is not one of them.
    std::string polls;
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] {
          const SendResult r = Request(service_, serviceChannel_, kEndpointClient, 101, {}, 1000);
          polls += " " + std::to_string(r.status) + "/" + (r.reply.size() == 4 ? std::to_string(r.reply[0]) : "-");
          return r.status == VQ_S_OK && r.reply.size() == 4 && r.reply[0] == kEvents;
        },
        10s))
        << "the real client got every event; polls (status/count):" << polls << "; journal:\n"
        << testing::PrintToString(JournalLines());
    stop = true;
    CloseHandle(raw);
    if (drain.joinable()) drain.join();
    service_->CloseChannel(serviceChannel_);
    serviceChannel_ = nullptr;
  }
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  uint8_t buffer[512];
  DWORD size = 0;
  std::string sid;
  char* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

TEST_F(RelayTest, PipeAccessListNamesOnlyTheUserAndSystem) {
  Recorder recorder;
  OpenService(recorder);
  const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
  HANDLE raw = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, raw) << GetLastError();
  // Read back from the pipe object itself.
  std::vector<uint8_t> descriptor(4096);
  DWORD needed = 0;
  ASSERT_TRUE(GetKernelObjectSecurity(raw, DACL_SECURITY_INFORMATION, descriptor.data(),
                                      static_cast<DWORD>(descriptor.size()), &needed))
      << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(nullptr, dacl) << "a null access list would let everybody in";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the pipe folder";
  const std::string user = CurrentUserSid();
  ASSERT_FALSE(user.empty());
  bool userGranted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->AceType);
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
    const std::string sid = text;
    LocalFree(text);
    SCOPED_TRACE(sid);
    EXPECT_TRUE(sid == user || sid == "S-1-5-18") << "only the user and SYSTEM";
    userGranted = userGranted || sid == user;
  }
  EXPECT_TRUE(userGranted);
  CloseHandle(raw);
}

// What follows needs Windows: Wine stores these protections but does not
// enforce them.

TEST_F(RelayTest, AnotherProcessCannotSquatTheServiceName) {
  if (vqtest::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
  HANDLE squatter = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                     4096, 4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
  Recorder recorder;
  ICallCenter* center = NewCenter();
  EXPECT_EQ(nullptr, center->OpenChannel(kEndpointService, 0, &recorder, 0));
  CloseHandle(squatter);
}

TEST_F(RelayTest, AccessListKeepsOutATokenWithoutTheUser) {
  if (vqtest::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce pipe access lists";
  Recorder recorder;
  OpenService(recorder);
  HANDLE token = nullptr, restricted = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  uint8_t buffer[512];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  SID_AND_ATTRIBUTES disable = {reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, 0};
  ASSERT_TRUE(CreateRestrictedToken(token, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(ImpersonateLoggedOnUser(restricted));
  const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
  HANDLE raw = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  RevertToSelf();
  EXPECT_EQ(INVALID_HANDLE_VALUE, raw);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
  if (raw != INVALID_HANDLE_VALUE) CloseHandle(raw);
  CloseHandle(restricted);
  CloseHandle(token);
}

TEST_F(RelayTest, ClientAllowsIdentificationOnly) {
  if (vqtest::RunningUnderWine()) GTEST_SKIP() << "Wine grants impersonation whatever level the client asks for";
  // This process plays the server on the raw pipe; the library's client end
  // accepts it as the expected image.
  SetEnv(relayhub::kServerImageVariable, ExeBaseName().c_str());
  const std::string pipeName = relayhub::PipeNameFor("vqtu", dir_.c_str());
  HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, server);
  Recorder recorder;
  ASSERT_NO_FATAL_FAILURE(OpenClient(&recorder));
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  const uint8_t byte = 1;
  ASSERT_EQ(VQ_S_OK, clientChannel_->Send(kEndpointService, 0, 5, &byte, 1, nullptr, nullptr, 0));
  uint8_t frame[relayhub::kFrameHeaderSize + 1];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(server, frame, sizeof frame, &got, nullptr));
  ASSERT_TRUE(ImpersonateNamedPipeClient(server));
  HANDLE thread = nullptr;
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread) != 0;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  if (opened) GetTokenInformation(thread, TokenImpersonationLevel, &level, sizeof level, &size);
  RevertToSelf();
  ASSERT_TRUE(opened);
  EXPECT_EQ(SecurityIdentification, level);
  CloseHandle(thread);
  CloseHandle(server);
}

}  // namespace
