// The client library's link against a scripted call center: how it opens the
// client end, what the control calls send, how every status and every reply
// shape becomes a result, and how it answers the service's liveness query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/msgcenter/scripted_call_center.h"
#include "vq/client.h"
#include "vq/service_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Settings points a client at center_, where a test scripts the status and reply and afterwards
// reads what was sent. The client keeps using that center, so the center must outlive it: center_
// does as a fixture member, and table tests declare their own center before the client. OnMessage
// is called by hand on the callback captured at Open, which stands in for the service's side.
class ClientLinkTest : public testing::Test {
 protected:
  vq::ClientSettings Settings() {
    vq::ClientSettings settings;
    settings.callCenter = &center_;
    // ErrorsAreDescribedInWords expects "within 60 ms" in its text, so that string changes with
    // this number. Each call that finds no service also lasts about this long.
    settings.linkWaitMs = 60;  // short: the scripted link never comes up by itself
    return settings;
  }
  ScriptedCallCenter center_;
};

TEST_F(ClientLinkTest, OpensTheClientEndAndClosesIt) {
  {
    // The block ends the client's life before the checks below it, so the one close counted there
    // comes from the destructor; the test never calls Close.
    vq::Client client(Settings());
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(center_.openEndpoint, kEndpointClient);
    EXPECT_NE(center_.openCallback, nullptr);
  }
  EXPECT_EQ(center_.closeCalls, 1);
  EXPECT_EQ(center_.unexpectedCalls + center_.channel.unexpectedCalls, 0);
}

// Two ways to have no link are covered: an Open that failed, and an Open that succeeded and was
// followed by Close. Both clients share center_, so the send count of zero at the end speaks for
// both.
TEST_F(ClientLinkTest, CallsWithoutAnOpenLinkSendNothing) {
  center_.openFails = true;
  vq::Client client(Settings());
  const vq::Result<vq::Done> opened = client.Open();
  EXPECT_EQ(opened.error, vq::ClientError::kNotOpen);
  EXPECT_NE(opened.Describe().find("cannot open the client end of channel vqtu"), std::string::npos);
  EXPECT_EQ(client.QueryAlive().error, vq::ClientError::kNotOpen);
  vq::Client closed(Settings());
  center_.openFails = false;
  ASSERT_TRUE(closed.Open());
  closed.Close();
  EXPECT_EQ(closed.Shutdown().error, vq::ClientError::kNotOpen);
  EXPECT_EQ(center_.channel.SendCount(), 0u);
}

// A failing status decides the result before the reply is looked at: the timeout row carries a
// well-formed "alive" reply and still ends as kTimeout. With status 0 the reply must be exactly
// four bytes with the last three zero, so {1, 0, 1, 0} is kBadReply. A reply of no bytes is
// kBadReply too, while no reply at all is kNoReply.
TEST_F(ClientLinkTest, ControlCallsSendTheirTypeAndReadTheStatusByte) {
  static const struct {
    const char* name;
    VqResult status;
    std::optional<Bytes> reply;
    vq::ClientError error;
    bool value;
  } kCases[] = {
      {"alive", 0, Bytes{1, 0, 0, 0}, vq::ClientError::kNone, true},
      {"not alive", 0, Bytes{0, 0, 0, 0}, vq::ClientError::kNone, false},
      {"short", 0, Bytes{1, 0, 0}, vq::ClientError::kBadReply, false},
      {"long", 0, Bytes{1, 0, 0, 0, 0}, vq::ClientError::kBadReply, false},
      {"not zero after the status", 0, Bytes{1, 0, 1, 0}, vq::ClientError::kBadReply, false},
      {"empty", 0, Bytes{}, vq::ClientError::kBadReply, false},
      {"none", 0, std::nullopt, vq::ClientError::kNoReply, false},
      {"timeout", kStatusTimeout, Bytes{1, 0, 0, 0}, vq::ClientError::kTimeout, false},
      {"peer gone", kStatusPeerGone, std::nullopt, vq::ClientError::kPeerGone, false},
      {"not linked", kStatusNotConnected, std::nullopt, vq::ClientError::kNotLinked, false},
      {"queue full", kStatusQueueFull, std::nullopt, vq::ClientError::kSendFailed, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh center for each row keeps the sent messages and the buffer count from adding up
    // across rows.
    ScriptedCallCenter center;
    center.channel.sendStatus = c.status;
    center.channel.replyBytes = c.reply;
    vq::ClientSettings settings = Settings();
    settings.callCenter = &center;
    vq::Client client(settings);
    ASSERT_TRUE(client.Open());
    const vq::Result<bool> alive = client.QueryAlive();
    const vq::Result<bool> shutdown = client.Shutdown();
    // Both calls read their reply by the same rules, so one row serves them both. The status is
    // kept in the result even when the error comes from the reply, as in the short row with status
    // 0.
    for (const vq::Result<bool>* result : {&alive, &shutdown}) {
      EXPECT_EQ(result->error, c.error) << result->Describe();
      EXPECT_EQ(result->status, c.status);
      if (result->ok()) {
        EXPECT_EQ(result->value, c.value);
      }
    }
    const std::vector<SentMessage> sent = center.channel.Sent();
    // The checks of front and back below need these messages to exist, so a shorter list ends the
    // test here.
    ASSERT_GE(sent.size(), 2u);
    // A send that found no service is tried again until the link wait ends.
    EXPECT_EQ(sent.size() > 2u, c.status == kStatusNotConnected);
    // Retries make the number of messages vary, so the two calls are found at the ends of the
    // list: the first message is from QueryAlive, the last from Shutdown.
    EXPECT_EQ(sent.front().type, static_cast<uint32_t>(MSG_QUERY_ALIVE));
    EXPECT_EQ(sent.back().type, static_cast<uint32_t>(MSG_SHUTDOWN));
    for (const SentMessage& m : sent) {
      EXPECT_EQ(m.destination, kEndpointService);
      EXPECT_TRUE(m.payload.empty());
      EXPECT_TRUE(m.wantsReply);
      // Settings leaves replyTimeoutMs alone, and the default goes out with the message.
      EXPECT_EQ(m.timeout, kReplyTimeoutDefault);
    }
    client.Close();
    EXPECT_EQ(center.OutstandingBuffers(), 0u);  // every reply buffer given back
  }
}

TEST_F(ClientLinkTest, ErrorsAreDescribedInWords) {
  center_.channel.sendStatus = kStatusNotConnected;
  vq::Client client(Settings());
  ASSERT_TRUE(client.Open());
  EXPECT_EQ(client.QueryAlive().Describe(),
            "the service is not there: no service linked on "
            "channel vqtu within 60 ms (status 0x800700E9)");
  // The same open client goes on after the failure: a call that found no service does not spoil
  // the next one. No reply is scripted here, and the one-way message succeeds on its status alone.
  center_.channel.sendStatus = 0;
  const vq::Result<vq::Done> exiting = client.AnnounceExiting();
  EXPECT_TRUE(exiting) << exiting.Describe();
  EXPECT_FALSE(center_.channel.Sent().back().wantsReply);  // one-way
  EXPECT_EQ(center_.channel.Sent().back().type, static_cast<uint32_t>(MSG_CLIENT_EXITING));
}

// The answer is set before Open. The test reads the query count as soon as OnMessage returns, so
// the callback must have run by then.
class AnsweringEvents : public vq::ClientEvents {
 public:
  vq::AliveAnswer answer = vq::AliveAnswer::kAlive;
  int queries = 0;
  vq::AliveAnswer OnQueryAlive() override {
    ++queries;
    return answer;
  }
};

// Without an events object the library answers as if the program had said kAlive; in that row the
// answer column is not used. kEmpty and kNone differ in the buffer: kEmpty hands back a buffer of
// length 0, kNone leaves the pointer null.
TEST_F(ClientLinkTest, AnswersTheLivenessQueryAsTheProgramSays) {
  static const struct {
    const char* name;
    bool withEvents;
    vq::AliveAnswer answer;
    bool replied;
    Bytes reply;
  } kCases[] = {
      {"default", false, vq::AliveAnswer::kAlive, true, {1, 0, 0, 0}},
      {"alive", true, vq::AliveAnswer::kAlive, true, {1, 0, 0, 0}},
      {"not alive", true, vq::AliveAnswer::kNotAlive, true, {0, 0, 0, 0}},
      {"empty", true, vq::AliveAnswer::kEmpty, true, {}},
      {"none", true, vq::AliveAnswer::kNone, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedCallCenter center;
    vq::ClientSettings settings = Settings();
    settings.callCenter = &center;
    AnsweringEvents events;
    events.answer = c.answer;
    vq::Client client(settings);
    ASSERT_TRUE(client.Open(c.withEvents ? &events : nullptr));
    ScriptedMessage query(MSG_QUERY_ALIVE);
    EXPECT_EQ(center.openCallback->OnMessage(&query), VQ_S_OK);
    EXPECT_EQ(events.queries, c.withEvents ? 1 : 0);
    EXPECT_EQ(query.replyBuffer != nullptr, c.replied);
    if (query.replyBuffer) {
      EXPECT_EQ(Bytes(query.replyBuffer, query.replyBuffer + query.replyLength), c.reply);
      // The test plays the receiver of the reply and so has to free it; otherwise the count of
      // outstanding buffers at the end of the row would not be zero.
      center.FreeBuffer(query.replyBuffer);
    }
    // A query without reply slots is left unanswered, and nothing breaks.
    ScriptedMessage oneWay(MSG_QUERY_ALIVE, false);
    EXPECT_EQ(center.openCallback->OnMessage(&oneWay), VQ_S_OK);
    EXPECT_EQ(center.openCallback->OnMessage(nullptr), VQ_E_FAIL);
    EXPECT_EQ(center.OutstandingBuffers(), 0u);
  }
}

// A callback may call the service: the library holds nothing while it runs.
class CallingEvents : public vq::ClientEvents {
 public:
  // Set once the client exists and before Open, since a query may arrive from then on.
  vq::Client* client = nullptr;
  vq::Result<bool> answer;
  vq::AliveAnswer OnQueryAlive() override {
    answer = client->QueryAlive();
    return vq::AliveAnswer::kAlive;
  }
};

TEST_F(ClientLinkTest, ACallbackMayCallTheService) {
  // This scripted reply serves the call made inside the callback. The answer to the outer query is
  // a separate buffer, in query.replyBuffer, which the test frees itself.
  center_.channel.replyBytes = Bytes{1, 0, 0, 0};
  CallingEvents events;
  vq::Client client(Settings());
  events.client = &client;
  ASSERT_TRUE(client.Open(&events));
  ScriptedMessage query(MSG_QUERY_ALIVE);
  EXPECT_EQ(center_.openCallback->OnMessage(&query), VQ_S_OK);
  EXPECT_TRUE(events.answer.ok() && events.answer.value) << events.answer.Describe();
  ASSERT_NE(query.replyBuffer, nullptr);
  center_.FreeBuffer(query.replyBuffer);
}

// Calls from many threads at once, and Close while some are on the way:
// Close waits for them, no send reaches a closed channel, and calls after it
// are refused without sending.
TEST_F(ClientLinkTest, CloseWaitsForCallsUnderWayAndRefusesLaterOnes) {
  center_.channel.replyBytes = Bytes{1, 0, 0, 0};
  // The delay keeps each send under way long enough for Close to meet some of them.
  center_.channel.sendDelayMs = 5;
  vq::Client client(Settings());
  ASSERT_TRUE(client.Open());
  std::atomic<int> done{0}, refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const vq::Result<bool> alive = client.QueryAlive();
        if (alive.ok() && alive.value) ++done;
        else if (alive.error == vq::ClientError::kNotOpen) ++refused;
        else ++other;
      }
    });
  }
  // Close should land in the middle of the 80 calls, so it waits for 8 finished ones. The deadline
  // ends the wait if calls stop succeeding; the counts below then show what happened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  client.Close();
  // The threads use the client and the counters by reference, so they must end before the counts
  // are read and before those locals go.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(done.load() + refused.load(), 80);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(center_.channel.sendsAfterClose.load(), 0);
  EXPECT_EQ(center_.closedDuringSend.load(), 0);
  // With 4 threads of 20 calls, done and refused add up to 80. The sends must equal done alone: a
  // finished call sent one message, a refused one none.
  EXPECT_EQ(static_cast<int>(center_.channel.SendCount()), done.load());
  EXPECT_EQ(center_.OutstandingBuffers(), 0u);
}

}  // namespace
