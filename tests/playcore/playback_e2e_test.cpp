// The playback bridge end to end: the real service with the AudioEngine.dll
// stand-in in a private deployment, and a client in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_client.h"
#include "vq/hex_text.h"
#include "win_test_support.h"

namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const char kEngine[] = "AudioEngine";

Bytes Words(std::initializer_list<uint32_t> words) {
  Payload p;
  for (uint32_t w : words) p.U32(w);
  return p.bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// As the engine stand-in journals bytes.
std::string Hex(const Bytes& b) { return vq::HexText(b.data(), b.size(), vq::HexCase::kLower); }

std::string FnvHex(const Bytes& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// The engine's calls, without the media-information getters and the
// stand-in's own bookkeeping lines.
Lines EngineCalls(const Lines& journal) {
  Lines out;
  for (const std::string& line : journal) {
    if (line.rfind("MediaInfo ", 0) == 0 || line.rfind("fired", 0) == 0 || line.rfind("DLL_", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

long Count(const Lines& lines, const std::string& line) {
  return static_cast<long>(std::count(lines.begin(), lines.end(), line));
}

class PlaybackServiceTest : public ::testing::Test {
 protected:
  explicit PlaybackServiceTest(const std::vector<std::string>& without = {}) : deployment_("playback", without) {}

  void StartService() {
    ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
  }
  void StartAndConnect() {
    StartService();
    ASSERT_TRUE(client_.ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)))
        << "the service never answered; engine journal:\n"
        << testing::PrintToString(deployment_.Journal(kEngine));
    // Start-up's event 21 comes first; waiting for it keeps it out of the
    // counts of the events a test causes.
    ASSERT_NO_FATAL_FAILURE(WaitForEvent21(client_, seconds(10)));
  }
  // The service answers the liveness query as soon as its end of the
  // channel is open, and start-up sends event 21 after that: a test that
  // makes the engine call back waits for it, else a slow start-up puts it
  // behind the test's events.
  static void WaitForEvent21(DownloadClient& client, std::chrono::milliseconds timeout) {
    ASSERT_TRUE(client.WaitForReceived(MSG_PLAYBACK, 1, timeout));
    ASSERT_EQ(client.Received(MSG_PLAYBACK)[0].payload, Words({21}));
  }
  void ShutDownService() {
    client_.Send(MSG_SHUTDOWN, {});
    EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(0));
  }
  // The engine calls a send caused.
  Lines CallsDuring(const Bytes& payload, ClientReply* reply) {
    const size_t before = EngineCalls(deployment_.Journal(kEngine)).size();
    *reply = client_.Send(MSG_PLAYBACK, payload);
    const Lines calls = EngineCalls(deployment_.Journal(kEngine));
    return Lines(calls.begin() + static_cast<long>(before), calls.end());
  }

  vqtest::Deployment deployment_;
  vqtest::ChildProcess service_;
  DownloadClient client_;
};

// Each command reaches the engine with its arguments; the engine's result,
// set per operation, comes back as the reply where the command has one.
TEST_F(PlaybackServiceTest, CommandsReachTheEngineAndRepliesComeBack) {
  StartAndConnect();
  Bytes block15 = Words({15});
  for (int i = 1; i <= 56; ++i) block15.push_back(static_cast<uint8_t>(i));
  const Bytes block15Short(block15.begin(), block15.end() - 1);
  const std::string hex56 = Hex(Bytes(block15.begin() + 4, block15.end()));

  const struct {
    const char* name;
    Bytes payload;
    const char* operation;  // whose result is set; nullptr: no engine call
    std::string call;
    bool replies;
    uint32_t reply;
  } kCases[] = {
      {"1", Words({1, 0xAA, 7, 0xBB}), "Request17", "Request17 7", true, 0x101},
      {"1 short", Words({1, 0xAA}), "Request17", "Request17 0", true, 0x101},
      {"4", Words({4}), "Request4", "Request4", true, 0x104},
      {"5", Words({5}), "Request5", "Request5", true, 0x105},
      {"6", Words({6, 5}), "Request6", "Request6 5", true, 0x106},
      {"7", Words({7, 5, 6}), "Request7", "Request7 5 6", true, 0x107},
      {"7 only first", Words({7, 5}), "Request7", "Request7 5 0", true, 0x107},
      {"8", Words({8, 0xFFFFFFFF}), "Request8", "Request8 4294967295", true, 0x108},
      {"9", Concat(Words({9}), {200}), "Request9", "Request9 200", true, 0x109},
      {"10", Words({10, 0x3F000000}), "Request10", "Request10 0.5", true, 0x10A},
      {"10 default", Words({10}), "Request10", "Request10 1", true, 0x10A},
      {"11", Words({11, 42}), "Request11", "Request11 42", true, 0x10B},
      {"12", Words({12, 1, 2, 3, 4}), "Request12", "Request12 1 2 3 4", false, 0},
      {"12 short block", Words({12, 1, 2, 3}), "Request12", "Request12 0 0 0 0", false, 0},
      {"13", Words({13, 13}), "Request13", "Request13 13", false, 0},
      {"14", Words({14, 14}), "Request14", "Request14 14", false, 0},
      {"15", block15, "Request15", "Request15 " + hex56, false, 0},
      {"15 short block", block15Short, "Request15", "Request15 " + std::string(112, '0'), false, 0},
      {"16", Words({16, 9}), "Request16", "Request16 9", true, 0x110},
      {"16 default", Words({16}), "Request16", "Request16 3", true, 0x110},
      {"17", Words({17, 17}), "Request17", "Request17 17", true, 0x111},
      {"18", Words({18, 18}), "Request18", "Request18 18", false, 0},
      {"19", Words({19}), "Request19", "Request19", true, 0x113},
      {"21", Words({21}), "Request21", "Request21", false, 0},
      {"4096", Words({4096, 1}), "Request4096", "Request4096 1", true, 0x1000},
      {"4097", Words({4097}), "Request4097", "Request4097", true, 0x1001},
      {"4098", Concat(Words({4098, 5, 3}), {'a', 'b', 'c'}), "Request4098", "Request4098 5 3 616263 +0000", true,
       0x1002},
      {"4098 length beyond the payload", Concat(Words({4098, 5, 6}), {'a', 'b', 'c'}), "Request4098",
       "Request4098 5 6 000000000000 +0000", true, 0x1002},
      {"4098 length 0", Words({4098, 5, 0}), nullptr, "", true, 0},
      {"4098 length -1", Words({4098, 5, 0xFFFFFFFF}), nullptr, "", true, 0},
      {"4098 huge length", Words({4098, 5, 0x7FFFFFFF}), nullptr, "", true, 0x80004005u},
      {"4099", Words({4099, 8, 9}), "Request4099", "Request4099 8 9", true, 0x1003},
      {"4100", Words({4100, 3}), "Request4100", "Request4100 3", true, 0x1004},
      {"code 0", Words({0, 1}), nullptr, "", false, 0},
      {"code 2", Words({2, 1}), nullptr, "", false, 0},
      {"code 22", Words({22, 1}), nullptr, "", false, 0},
      {"code 4095", Words({4095}), nullptr, "", false, 0},
      {"code 4101", Words({4101}), nullptr, "", false, 0},
      {"three bytes", {6, 0, 0}, nullptr, "", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.operation)
      deployment_.Command(kEngine, std::string("result ") + c.operation + " " + std::to_string(c.reply));
    ClientReply reply;
    const Lines calls = CallsDuring(c.payload, &reply);
    EXPECT_EQ(calls, c.operation ? Lines{c.call} : Lines{});
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.hasReply, c.replies);
    if (c.replies) {
      EXPECT_EQ(reply.bytes, Words({c.reply}));
    }
  }
  ShutDownService();
}

// Command 3: event 20 with the tag reaches the client, then the engine gets
// the item (all zero unless the whole image came) and its result replies.
TEST_F(PlaybackServiceTest, SubmittedItemIsAnnouncedAndCopied) {
  StartAndConnect();
  Bytes image(8748);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes copied = image;  // what the engine must hold: the padding is not copied
  copied[8742] = copied[8743] = 0;
  const std::string zeroHash = "hash=" + FnvHex(Bytes(8748, 0));

  const struct {
    const char* name;
    Bytes payload;
    uint32_t tag;
    std::string hash;
  } kCases[] = {
      {"code only", Words({3}), 0, zeroHash},
      {"8747 bytes", Concat(Words({3}), Bytes(image.begin(), image.end() - 1)), 0, zeroHash},
      {"whole item, no tag", Concat(Words({3}), image), 0, "hash=" + FnvHex(copied)},
      {"whole item and tag", Concat(Concat(Words({3}), image), Words({77})), 77, "hash=" + FnvHex(copied)},
  };
  deployment_.Command(kEngine, "result SubmitItem 0x33");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = client_.Received(MSG_PLAYBACK).size();
    ClientReply reply;
    const Lines calls = CallsDuring(c.payload, &reply);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, 11 + 8 + 5), "SubmitItem " + c.hash);
    EXPECT_EQ(reply.bytes, Words({0x33}));
    ASSERT_TRUE(client_.WaitForReceived(MSG_PLAYBACK, before + 1, seconds(10)));
    EXPECT_EQ(client_.Received(MSG_PLAYBACK)[before].payload, Words({20, c.tag}));
  }
  // That event 20 leaves before SubmitItem is called is shown by the unit tests:
  // here the event and the engine's journal line travel on different threads.
  ShutDownService();
}

// Command 20 replies with a 0 and the record of the engine's object, or not
// at all when the engine has no object or fails.
TEST_F(PlaybackServiceTest, MediaInfoReply) {
  deployment_.Command(kEngine,
                      "mediainfo word17=17 word21=21 percent20=101 second20=2 word19=19 word4=4 word5=5 "
                      "block3=0102 flag2=9 word1=1 word15=15 list16=7,8 word14=14 word12=12 word13=13 "
                      "word10=10 word11=11 text9=nine text7=seven text6=repeat:x:1500 text8=");
  StartAndConnect();
  Payload expected;
  expected.U32(0).U32(17).U32(21).U32(0).U32(2).U32(19).U32(4).U32(5);
  Bytes block(56, 0);
  block[0] = 1;
  block[1] = 2;
  expected.Raw(block).Byte(9).U32(1).U32(15).U32(8).U32(7).U32(8);
  expected.U32(14).U32(12).U32(13).U32(10).U32(11);
  expected.Str("nine").Str("seven").Str(std::string(1023, 'x')).Str("");

  ClientReply reply = client_.Send(MSG_PLAYBACK, Words({20}));
  ASSERT_TRUE(reply.hasReply);
  EXPECT_EQ(Hex(reply.bytes), Hex(expected.bytes));

  for (const char* failure : {"mediainfo none", "result QueryMediaInfo 0x80004005"}) {
    SCOPED_TRACE(failure);
    deployment_.Command(kEngine, failure);
    reply = client_.Send(MSG_PLAYBACK, Words({20}));
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.hasReply);
  }
  ShutDownService();
}

// Every callback slot, called from the engine's own thread, reaches the
// client as its event with the exact bytes.
TEST_F(PlaybackServiceTest, EveryCallbackReachesTheClient) {
  deployment_.Command(kEngine, "mediainfo word17=3 text8=z");
  StartAndConnect();
  Payload record;
  record.U32(7).U32(3).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).Raw(Bytes(56, 0)).Byte(0);
  record.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).Str("").Str("").Str("").Str("z");

  const struct {
    const char* fire;
    Bytes event;
  } kCases[] = {
      {"fire 0", Words({1})},
      {"fire 1 1", {2, 0, 0, 0, 1}},
      {"fire 2", Words({3})},
      {"fire 3", Words({4})},
      {"fire 4", Words({5})},
      {"fire 5 0x04030201", Words({6, 0x04030201})},
      {"fire 6", record.bytes},
      {"fire 7", Words({8})},
      {"fire 8", Words({9})},
      {"fire 9 5 6", Words({10, 5, 6})},
      {"fire 10 1 2 3 4 hi", Concat(Words({11, 1, 2, 3, 4}), {'h', 'i', 0})},
      {"fire 10 0 0 0 0", Concat(Words({11, 0, 0, 0, 0}), {0})},
      {"fire 11", Words({12})},
      {"fire 12", Words({13})},
      {"fire 13", Words({14})},
      {"fire 14", Words({15})},
      {"fire 15 0xFFFFFFFF", Words({16, 0xFFFFFFFF})},
      {"fire 16", Words({17})},
      {"fire 17", Words({18})},
      {"fire 18", Words({19})},
      {"fire 19", Words({21})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fire);
    const size_t before = client_.Received(MSG_PLAYBACK).size();
    deployment_.Command(kEngine, c.fire);
    ASSERT_TRUE(client_.WaitForReceived(MSG_PLAYBACK, before + 1, seconds(10)))
        << testing::PrintToString(deployment_.Journal(kEngine));
    const auto events = client_.Received(MSG_PLAYBACK);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(Hex(events.back().payload), Hex(c.event));
  }
  // Slot 6 without an object sends nothing: the next event is the marker.
  const size_t before = client_.Received(MSG_PLAYBACK).size();
  deployment_.Command(kEngine, "fire 6 null");
  deployment_.Command(kEngine, "fire 0");
  ASSERT_TRUE(client_.WaitForReceived(MSG_PLAYBACK, before + 1, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto events = client_.Received(MSG_PLAYBACK);
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().payload, Words({1}));
  ShutDownService();
}

// The engine's life: GetAudioEngine and Initialize once at start, before the
// channel opens; Uninitialize once at shutdown, then unloading.
TEST_F(PlaybackServiceTest, EngineIsInitialisedFirstAndUnloadedLast) {
  StartAndConnect();
  ShutDownService();
  const Lines journal = deployment_.Journal(kEngine);
  EXPECT_EQ(journal, (Lines{"DLL_PROCESS_ATTACH", "GetAudioEngine", "Initialize callback 0 0 0", "Uninitialize",
                            "Uninitialize done", "DLL_PROCESS_DETACH"}));

  // In the shared sequence: the engine is initialised before the service
  // opens its end of the channel, so no client message can find it missing.
  const Lines sequence = vqtest::ReadLines(deployment_.standinDir + "\\sequence.journal");
  long initialize = -1, channelOpen = -1;
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (initialize < 0 && sequence[i].find(" AudioEngine Initialize") != std::string::npos)
      initialize = static_cast<long>(i);
    if (channelOpen < 0 && sequence[i].find(" relayhub service ") != std::string::npos &&
        sequence[i].find("open service end") != std::string::npos)
      channelOpen = static_cast<long>(i);
  }
  ASSERT_GE(initialize, 0);
  ASSERT_GE(channelOpen, 0) << testing::PrintToString(sequence);
  EXPECT_LT(initialize, channelOpen);
}

// Start-up's event 21 is the first playback message a client sees, whether
// its end was open before the service started or connected afterwards.
TEST_F(PlaybackServiceTest, Event21IsTheFirstMessageAfterStart) {
  bool connected = false;
  std::thread early([&] { connected = client_.ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StartService();
  early.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client_.WaitForReceived(MSG_PLAYBACK, 1, seconds(10)));
  deployment_.Command(kEngine, "fire 0");
  ASSERT_TRUE(client_.WaitForReceived(MSG_PLAYBACK, 2, seconds(10)));
  const auto events = client_.Received(MSG_PLAYBACK);
  EXPECT_EQ(events[0].payload, Words({21}));
  EXPECT_EQ(events[1].payload, Words({1}));
  ShutDownService();
}

// A burst of engine callbacks, as fast as the engine makes them, reaches
// every linked client whole and in order (each stamp once, each later than
// the one before), and the service gathers it into far fewer writes than
// events on each connection, as the drop lines of its channel count them.
// One more event right after it (on connections whose writes may have just
// ended) still goes out, and last.
TEST_F(PlaybackServiceTest, BurstReachesEveryClientWholeInOrderInFewWrites) {
  constexpr uint32_t kEvents = 5000;
  static constexpr struct { int clients; } kCases[] = {{1}, {4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients");
    std::map<std::string, std::string> environment = deployment_.Environment();
    environment["VQ_RELAY_COUNT_WRITES"] = "1";
    vqtest::ChildProcess service;
    ASSERT_TRUE(service.Start(deployment_.Path("VqCoreService.exe"), {}, environment));
    std::vector<std::unique_ptr<DownloadClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<DownloadClient>());
      ASSERT_TRUE(clients.back()->ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)));
    }
    ASSERT_NO_FATAL_FAILURE(WaitForEvent21(*clients[0], seconds(30)));
    // The burst's events: code 6 and the engine's stamp.
    auto stamps = [](DownloadClient& client) {
      std::vector<uint32_t> out;
      for (const ReceivedMessage& m : client.Received(MSG_PLAYBACK)) {
        uint32_t code = 0, stamp = 0;
        if (m.payload.size() != 8) continue;
        std::memcpy(&code, m.payload.data(), 4);
        std::memcpy(&stamp, m.payload.data() + 4, 4);
        if (code == 6) out.push_back(stamp);
      }
      return out;
    };
    deployment_.Command(kEngine, "fire-repeat " + std::to_string(kEvents) + " 5 qpc");
    deployment_.Command(kEngine, "fire 0");
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      const auto last = [&] {
        const auto events = clients[i]->Received(MSG_PLAYBACK);
        return !events.empty() && events.back().payload == Words({1});
      };
      EXPECT_TRUE(vqtest::WaitUntil(last, seconds(60))) << "the event after the burst did not come last: " << [&] {
        // What did come, and where the event after the burst is, if anywhere.
        const auto events = clients[i]->Received(MSG_PLAYBACK);
        std::string said = std::to_string(events.size()) + " playback events, the event after the burst at";
        for (size_t k = 0; k < events.size(); ++k)
          if (events[k].payload == Words({1})) said += " " + std::to_string(k);
        if (!events.empty()) said += "; the last one " + testing::PrintToString(events.back().payload);
        const Lines journal = deployment_.Journal(kEngine);
        const Lines tail(journal.end() - std::min<size_t>(journal.size(), 3), journal.end());
        return said + "; the engine's journal ends " + testing::PrintToString(tail);
      }();
      const std::vector<uint32_t> got = stamps(*clients[i]);
      ASSERT_EQ(got.size(), kEvents);
      size_t disorder = 0;
      for (size_t k = 1; k < got.size(); ++k)
        if (static_cast<int32_t>(got[k] - got[k - 1]) <= 0) ++disorder;
      EXPECT_EQ(disorder, 0u) << "events repeated or out of order";
    }
    clients[0]->Send(MSG_SHUTDOWN, {});
    ASSERT_EQ(service.Wait(seconds(30)), std::optional<DWORD>(0));

    const std::string prefix = "service pid " + std::to_string(service.Pid()) + ": dropped connection ";
    int counted = 0;
    for (const std::string& line : deployment_.Journal("relayhub")) {
      const size_t at = line.find(" frames sent in ");
      if (line.find(prefix) == std::string::npos || at == std::string::npos) continue;
      unsigned long long frames = 0, writes = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + line.rfind('(', at), "(%llu frames sent in %llu writes)", &frames,
                            &writes),
                2)
          << line;
      SCOPED_TRACE(line);
      ++counted;
      EXPECT_GE(frames, kEvents);
      EXPECT_LE(writes * 4, frames);
    }
    EXPECT_EQ(counted, c.clients);
  }
}

// With no client to answer, each watchdog tick calls Request6(1).
TEST_F(PlaybackServiceTest, SilentClientMakesEachTickCallRequest6) {
  StartService();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Count(deployment_.Journal(kEngine), "Request6 1") >= 2; }, seconds(15)))
      << testing::PrintToString(deployment_.Journal(kEngine));
  service_.Kill();
}

// Without an engine: the service runs and answers, no playback command gets
// a reply or reaches anything, and shutdown unloads what was loaded.
class PlaybackWithoutEngineTest : public PlaybackServiceTest {
 protected:
  PlaybackWithoutEngineTest() : PlaybackServiceTest({"AudioEngine.dll"}) {}
  // The service's failure lines, each without the system's text for its
  // error code (worded differently from one system to the next).
  Lines Failures() {
    Lines failures;
    const std::string prefix = "YL_Log CoreService 4 CoreService ";
    for (const std::string& line : deployment_.Journal("VqLog"))
      if (line.compare(0, prefix.size(), prefix) == 0) {
        const std::string text = line.substr(prefix.size());
        failures.push_back(text.substr(0, text.find(": ", text.find(": error ") + 1)));
      }
    return failures;
  }
  void CheckNoPlaybackReplies() {
    for (uint32_t code : {1u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,    10u,   11u,   12u,   13u,  14u,
                          15u, 16u, 17u, 18u, 19u, 20u, 21u, 4096u, 4097u, 4098u, 4099u, 4100u}) {
      SCOPED_TRACE(code);
      const ClientReply reply = client_.Send(MSG_PLAYBACK, Words({code, 1, 1}));
      EXPECT_EQ(reply.status, 0);
      EXPECT_FALSE(reply.hasReply);
    }
    // Only start-up's event 21: no event 20 without an engine.
    const auto events = client_.Received(MSG_PLAYBACK);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Words({21}));
  }
};

TEST_F(PlaybackWithoutEngineTest, LibraryMissing) {
  StartAndConnect();
  CheckNoPlaybackReplies();
  ShutDownService();
  EXPECT_TRUE(deployment_.Journal(kEngine).empty());
  EXPECT_EQ(Failures(), (Lines{"LoadLibraryEx failed on AudioEngine.dll: error 126"}));
}

TEST_F(PlaybackWithoutEngineTest, ExportMissing) {
  ASSERT_TRUE(CopyFileA((vqtest::BinDirectory() + "\\noexport\\AudioEngine.dll").c_str(),
                        deployment_.Path("AudioEngine.dll").c_str(), FALSE));
  StartAndConnect();
  CheckNoPlaybackReplies();
  ShutDownService();
  // Loaded at start, unloaded at shutdown, never called.
  EXPECT_EQ(deployment_.Journal(kEngine), (Lines{"DLL_PROCESS_ATTACH", "DLL_PROCESS_DETACH"}));
  EXPECT_EQ(Failures(), (Lines{"GetProcAddress failed on GetAudioEngine in AudioEngine.dll: error 127"}));
}

// A library of the engine's name in the current directory is not loaded.
TEST_F(PlaybackWithoutEngineTest, EngineInCurrentDirectoryIsNotLoaded) {
  const std::string elsewhere = vqtest::MakeTempDirectory("playback-cwd");
  ASSERT_TRUE(CopyFileA((vqtest::BinDirectory() + "\\AudioEngine.dll").c_str(),
                        (elsewhere + "\\AudioEngine.dll").c_str(), FALSE));
  ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment(), elsewhere));
  ASSERT_TRUE(client_.ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)));
  ShutDownService();
  EXPECT_TRUE(deployment_.Journal(kEngine).empty());
}

}  // namespace
