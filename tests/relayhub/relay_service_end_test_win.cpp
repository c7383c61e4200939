// The service end of the library in this process, against clients of the
// test's own: the pipe's system calls failing one at a time
// (VQ_RELAY_FAIL_CALL), each reaching its caller as the documented outcome,
// journaled once with its error code, and leaving nothing waiting for ever;
// and clients that bring large frames, held to the channel's memory budget.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "message_base.h"
#include "raw_client_win.h"
#include "relay_frame.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "vq/callcenter.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

void SetEnv(const char* name, const char* value) {
  _putenv((std::string(name) + "=" + (value ? value : "")).c_str());
}

// Answers every request with four bytes.
class Answerer : public TestCallBackBase {
 public:
  ICallCenter* center = nullptr;
  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    MessageDescriptor* d = nullptr;
    if (message->GetDescriptor(&d) != VQ_S_OK || !d || !d->replyBuffer) return VQ_S_OK;
    uint8_t* buffer = center->AllocBuffer(4);
    if (!buffer) return VQ_S_OK;
    std::memcpy(buffer, "\x01\x02\x03\x04", 4);
    *d->replyBuffer = buffer;
    *d->replyLength = 4;
    return VQ_S_OK;
  }
};

enum class Armed { Service, Client };
enum class Outcome {
  OpenFails,  // OpenChannel gives null
  Dropped,    // the connection of a client's request goes away unanswered
  Answered,   // the end retries and the request is answered
};

class ServiceEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vqtest::MakeTempDirectory("relay-end");
    static const std::string journalDir = vqtest::MakeTempDirectory("relay-end-journal");
    journal_ = journalDir + "\\relayhub.journal";
    SetEnv("VQ_STANDIN_DIR", journalDir.c_str());
    // The client end links only to a server of this image: this program.
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    SetEnv(relayhub::kServerImageVariable, relayhub::BaseName(path).c_str());
  }
  void TearDown() override { SetEnv(relayhub::kFailCallVariable, nullptr); }

  int JournalCount(const std::string& a, const std::string& b) const {
    int n = 0;
    for (const auto& line : vqtest::ReadLines(journal_))
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
  }

  ICallCenter* NewCenter() { return RS_InitializeCallCenter("vqtf", dir_.c_str(), kCallCenterVersion); }

  // A synchronous client end of our own (not through the library's calls),
  // with the hello sent.
  HANDLE OpenRaw() const { return relaytest::OpenRawClient(relayhub::PipeNameFor("vqtf", dir_.c_str())); }

  // Raw client ends on every connection of the service end, once it has
  // linked them all; the caller closes them.
  void TakeEveryConnection(std::vector<HANDLE>& raws) const {
    const std::string service = "service pid " + std::to_string(GetCurrentProcessId());
    const int linkedBefore = JournalCount(service, ": connected ");
    for (uint32_t i = 0; i < relayhub::kMaxConnections; ++i) {
      raws.push_back(INVALID_HANDLE_VALUE);
      vqtest::WaitUntil([&] { return (raws.back() = OpenRaw()) != INVALID_HANDLE_VALUE; }, 10s);
      ASSERT_NE(INVALID_HANDLE_VALUE, raws.back());
    }
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
          return JournalCount(service, ": connected ") >= linkedBefore + static_cast<int>(relayhub::kMaxConnections);
        },
        10s));
  }

  // Links once, sends the hello and one request, and waits for the
  // four-byte reply or a broken pipe. True when the reply came. A link the
  // service drops before the hello is written is a dropped link too, not a
  // reason to link again (the next link would be answered).
  bool RawRequest() {
    HANDLE raw = INVALID_HANDLE_VALUE;
    vqtest::WaitUntil(
        [&] {
          raw = relaytest::OpenRawClient(relayhub::PipeNameFor("vqtf", dir_.c_str()), false);
          return raw != INVALID_HANDLE_VALUE;
        },
        10s);
    EXPECT_NE(INVALID_HANDLE_VALUE, raw) << "no pipe to link to";
    if (raw == INVALID_HANDLE_VALUE) return false;
    uint8_t frames[2 * relayhub::kFrameHeaderSize];
    relaytest::EncodeRawHello(frames);
    relayhub::EncodeFrameHeader(relayhub::FrameHeader{relayhub::FrameKind::Request, 1, 3, 0},
                                frames + relayhub::kFrameHeaderSize);
    DWORD moved = 0;
    bool broken = !WriteFile(raw, frames, sizeof frames, &moved, nullptr) || moved != sizeof frames;
    const size_t reply = relayhub::kFrameHeaderSize + 4;
    DWORD available = 0;
    EXPECT_TRUE(vqtest::WaitUntil(
        [&] {
          broken = broken || !PeekNamedPipe(raw, nullptr, 0, nullptr, &available, nullptr);
          return broken || available >= reply;
        },
        10s))
        << "neither a reply nor a broken pipe";
    CloseHandle(raw);
    return !broken && available >= reply;
  }

  std::string dir_;
  std::string journal_;
};

TEST_F(ServiceEndTest, EachPipeCallFailingGivesItsOutcomeAndOneJournalLine) {
  static constexpr struct {
    const char* call;  // as in VQ_RELAY_FAIL_CALL and the journal
    Armed armed;
    Outcome outcome;
    bool full;  // every connection of the service is taken when the client opens
  } kCases[] = {
      {"CreateNamedPipe", Armed::Service, Outcome::OpenFails, false},
      {"ConnectNamedPipe", Armed::Service, Outcome::Answered, false},
      {"CreateFile", Armed::Client, Outcome::Answered, false},
      {"WaitNamedPipe", Armed::Client, Outcome::Answered, true},
      {"ReadFile", Armed::Service, Outcome::Dropped, false},
      {"WriteFile", Armed::Service, Outcome::Dropped, false},
      {"GetOverlappedResult", Armed::Service, Outcome::Dropped, false},
      {"WaitForMultipleObjects", Armed::Service, Outcome::Dropped, false},
      {"WaitForSingleObject", Armed::Service, Outcome::Answered, true},
  };
  constexpr DWORD kError = ERROR_ACCESS_DENIED;
  const std::string failed = " failed";
  const std::string code = "error " + std::to_string(kError) + ":";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    const std::string setting = std::string(c.call) + ":1:" + std::to_string(kError);
    const std::string what = c.call + failed;
    const int before = JournalCount(what, code);

    Answerer answerer;
    ICallCenter* service = NewCenter();
    ASSERT_NE(nullptr, service);
    answerer.center = service;
    if (c.armed == Armed::Service) SetEnv(relayhub::kFailCallVariable, setting.c_str());
    IChannel* serviceChannel = service->OpenChannel(kEndpointService, 0, &answerer, 0);
    SetEnv(relayhub::kFailCallVariable, nullptr);

    if (c.outcome == Outcome::OpenFails) {
      EXPECT_EQ(nullptr, serviceChannel);
    } else if (c.armed == Armed::Service) {
      ASSERT_NE(nullptr, serviceChannel);
      if (c.full) {
        // The service end's pause with every connection taken failed; it
        // goes on, and takes a client once one is free.
        std::vector<HANDLE> raws;
        ASSERT_NO_FATAL_FAILURE(TakeEveryConnection(raws));
        EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount(what, code) > before; }, 10s));
        for (HANDLE raw : raws) CloseHandle(raw);
      }
      if (c.outcome == Outcome::Dropped) {
        EXPECT_FALSE(RawRequest());
      } else {  // a client that linked while the service's end failed may be let go: the next one links
        EXPECT_TRUE(vqtest::WaitUntil([&] { return RawRequest(); }, 10s));
      }
    } else {
      ASSERT_NE(nullptr, serviceChannel);
      std::vector<HANDLE> raws;
      if (c.full) {
        ASSERT_NO_FATAL_FAILURE(TakeEveryConnection(raws));
      }
      ICallCenter* client = NewCenter();
      ASSERT_NE(nullptr, client);
      SetEnv(relayhub::kFailCallVariable, setting.c_str());
      IChannel* clientChannel = client->OpenChannel(kEndpointClient, 0, nullptr, 0);
      SetEnv(relayhub::kFailCallVariable, nullptr);
      ASSERT_NE(nullptr, clientChannel);
      // The client's wait for a free connection failed; one comes free.
      if (c.full) {
        EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount(what, code) > before; }, 10s));
      }
      for (HANDLE raw : raws) CloseHandle(raw);
      uint8_t* reply = nullptr;
      uint32_t length = 0;
      // The first open failed; the client links on a later attempt.
      VqResult status = relayhub::kStatusNotConnected;
      vqtest::WaitUntil(
          [&] {
            status = clientChannel->Send(kEndpointService, 0, 3, nullptr, 0, &reply, &length, 5000);
            return status != relayhub::kStatusNotConnected;
          },
          10s);
      EXPECT_EQ(VQ_S_OK, status);
      EXPECT_EQ(4u, length);
      if (reply) client->FreeBuffer(reply);
      client->CloseChannel(clientChannel);
    }
    EXPECT_TRUE(vqtest::WaitUntil([&] { return JournalCount(what, code) > before; }, 10s));
    if (serviceChannel) service->CloseChannel(serviceChannel);
    EXPECT_EQ(before + 1, JournalCount(what, code)) << "one line, with the error code";
  }
}

// A hostile client: sends a header that announces a frame of the largest
// size and all of the frame but its last byte, then waits; when dropped, it
// links again and starts over.
void BringLargeFrames(const std::function<HANDLE()>& open, HANDLE stop) {
  static const std::vector<uint8_t> payload(relayhub::kMaxPayload);
  constexpr DWORD kPiece = 1024 * 1024;
  const uint32_t length = relayhub::kMaxPayload - 216;
  while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    HANDLE raw = open();
    if (raw == INVALID_HANDLE_VALUE) {
      WaitForSingleObject(stop, 10);
      continue;
    }
    uint8_t header[relayhub::kFrameHeaderSize];
    relayhub::EncodeFrameHeader(relayhub::FrameHeader{relayhub::FrameKind::OneWay, 0, 7, length}, header);
    DWORD moved = 0;
    bool linked = WriteFile(raw, header, sizeof header, &moved, nullptr) != 0;
    for (uint32_t sent = 0; linked && sent + 1 < length;) {
      const DWORD piece = std::min<DWORD>(kPiece, length - 1 - sent);
      linked = WriteFile(raw, payload.data(), piece, &moved, nullptr) != 0;
      sent += moved;
    }
    // In flight until the service drops it (the peek fails) or the test ends.
    while (linked && WaitForSingleObject(stop, 20) == WAIT_TIMEOUT)
      linked = PeekNamedPipe(raw, nullptr, 0, nullptr, nullptr, nullptr) != 0;
    CloseHandle(raw);
  }
}

TEST_F(ServiceEndTest, ClientsBringingLargeFramesStayWithinTheChannelsBudget) {
  Answerer answerer;
  ICallCenter* service = NewCenter();
  ASSERT_NE(nullptr, service);
  answerer.center = service;
  IChannel* serviceChannel = service->OpenChannel(kEndpointService, 0, &answerer, 0);
  ASSERT_NE(nullptr, serviceChannel);
  // The polite client links first, then the others take the remaining places.
  ICallCenter* client = NewCenter();
  ASSERT_NE(nullptr, client);
  IChannel* clientChannel = client->OpenChannel(kEndpointClient, 0, nullptr, 0);
  ASSERT_NE(nullptr, clientChannel);
  auto politeRequest = [&] {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const VqResult status = clientChannel->Send(kEndpointService, 0, 3, nullptr, 0, &reply, &length, 5000);
    if (reply) client->FreeBuffer(reply);
    return status == VQ_S_OK && length == 4;
  };
  ASSERT_TRUE(vqtest::WaitUntil(politeRequest, 10s));

  const std::string overBudget = "over the memory budget";
  const int droppedBefore = JournalCount(": dropped connection", overBudget);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> hostile;
  for (uint32_t i = 0; i + 1 < relayhub::kMaxConnections; ++i)
    hostile.emplace_back([this, stop] { BringLargeFrames([this] { return OpenRaw(); }, stop); });
  // Their frames want far more than the budget: connections are dropped for
  // it, while the polite client's requests are answered all along.
  int answered = 0, unanswered = 0;
  const bool dropped = vqtest::WaitUntil(
      [&] {
        (politeRequest() ? answered : unanswered)++;
        return JournalCount(": dropped connection", overBudget) > droppedBefore;
      },
      60s);
  for (int i = 0; i < 5; ++i) (politeRequest() ? answered : unanswered)++;
  EXPECT_TRUE(dropped) << "no connection was dropped over the budget";
  EXPECT_EQ(0, unanswered) << answered << " requests were answered";

  client->CloseChannel(clientChannel);
  SetEvent(stop);
  service->CloseChannel(serviceChannel);
  for (auto& thread : hostile) thread.join();
  CloseHandle(stop);

  // The channel's own count of what its connections held at once.
  const std::string mark = "service pid " + std::to_string(GetCurrentProcessId()) +
                           ": memory of the connections: at most ";
  uint64_t most = 0;
  for (const auto& line : vqtest::ReadLines(journal_))
    if (line.find(mark) != std::string::npos)
      most = std::strtoull(line.c_str() + line.find(mark) + mark.size(), nullptr, 10);
  EXPECT_GT(most, 0u) << "the close gives the channel's high-water mark";
  EXPECT_LE(most, relayhub::kChannelMemoryBudget + relayhub::kFrameHeaderSize + relayhub::kMaxPayload);
}

}  // namespace
