// The pipe's system calls failing one at a time (VQ_RELAY_FAIL_CALL): each
// failure reaches its caller as the documented outcome, is journaled once
// with its error code, and leaves nothing waiting for ever.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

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
class Answerer : public IMessageCallBack {
 public:
  ICallCenter* center = nullptr;
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override {
    if (out) *out = nullptr;
    return VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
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

class RelayFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vqtest::MakeTempDirectory("relay-fault");
    static const std::string journalDir = vqtest::MakeTempDirectory("relay-fault-journal");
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

  // A synchronous client of our own (not through the library's calls):
  // sends one request and waits for the four-byte reply or a broken pipe.
  // True when the reply came.
  bool RawRequest() {
    const std::string name = relayhub::PipeNameFor("vqtf", dir_.c_str());
    HANDLE raw = INVALID_HANDLE_VALUE;
    vqtest::WaitUntil([&] {
      raw = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return raw != INVALID_HANDLE_VALUE;
    }, 10s);
    EXPECT_NE(INVALID_HANDLE_VALUE, raw) << "no pipe to link to";
    if (raw == INVALID_HANDLE_VALUE) return false;
    uint8_t header[relayhub::kFrameHeaderSize];
    relayhub::EncodeFrameHeader(relayhub::FrameHeader{relayhub::FrameKind::Request, 1, 3, 0}, header);
    DWORD moved = 0;
    WriteFile(raw, header, sizeof header, &moved, nullptr);
    const size_t reply = relayhub::kFrameHeaderSize + 4;
    DWORD available = 0;
    bool broken = false;
    EXPECT_TRUE(vqtest::WaitUntil([&] {
      broken = !PeekNamedPipe(raw, nullptr, 0, nullptr, &available, nullptr);
      return broken || available >= reply;
    }, 10s)) << "neither a reply nor a broken pipe";
    CloseHandle(raw);
    return !broken && available >= reply;
  }

  std::string dir_;
  std::string journal_;
};

TEST_F(RelayFaultTest, EachPipeCallFailingGivesItsOutcomeAndOneJournalLine) {
  static constexpr struct {
    const char* call;  // as in VQ_RELAY_FAIL_CALL and the journal
    Armed armed;
    Outcome outcome;
  } kCases[] = {
      {"CreateNamedPipe", Armed::Service, Outcome::OpenFails},
      {"ConnectNamedPipe", Armed::Service, Outcome::Answered},
      {"CreateFile", Armed::Client, Outcome::Answered},
      {"ReadFile", Armed::Service, Outcome::Dropped},
      {"WriteFile", Armed::Service, Outcome::Dropped},
      {"GetOverlappedResult", Armed::Service, Outcome::Dropped},
      {"WaitForMultipleObjects", Armed::Service, Outcome::Dropped},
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
      if (c.outcome == Outcome::Dropped) {
        EXPECT_FALSE(RawRequest());
      } else {  // a client that linked while the service's end failed may be let go: the next one links
        EXPECT_TRUE(vqtest::WaitUntil([&] { return RawRequest(); }, 10s));
      }
    } else {
      ASSERT_NE(nullptr, serviceChannel);
      ICallCenter* client = NewCenter();
      ASSERT_NE(nullptr, client);
      SetEnv(relayhub::kFailCallVariable, setting.c_str());
      IChannel* clientChannel = client->OpenChannel(kEndpointClient, 0, nullptr, 0);
      SetEnv(relayhub::kFailCallVariable, nullptr);
      ASSERT_NE(nullptr, clientChannel);
      uint8_t* reply = nullptr;
      uint32_t length = 0;
      // The first open failed; the client links on a later attempt.
      VqResult status = relayhub::kStatusNotConnected;
      vqtest::WaitUntil([&] {
        status = clientChannel->Send(kEndpointService, 0, 3, nullptr, 0, &reply, &length, 5000);
        return status != relayhub::kStatusNotConnected;
      }, 10s);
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

}  // namespace
