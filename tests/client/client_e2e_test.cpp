// The client library against the real service and the engine stand-ins:
// every typed call reaches the engine as its journal shows and comes back
// decoded, every event the engines raise arrives decoded in its callback,
// and a service that goes away is an error in words, not a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/client/recording_events.h"
#include "vq/client.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// rfind with position 0 compares only at the start of the text, so a match further along does not
// count.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Each test gets its own deployment, service process and client. The members are destroyed in
// reverse order, so the client goes before the recorder it reports to, and the deployment goes
// last.
class ClientE2ETest : public testing::Test {
 protected:
  ClientE2ETest() : deployment_("client-e2e") {}

  void SetUp() override {
    ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
    vq::ClientSettings settings;
    settings.directory = deployment_.dataDir;
    client_ = std::make_unique<vq::Client>(settings);
    // A successful Open is not taken to mean that the service is ready: the next line polls until
    // it says it is alive, for up to 30 seconds. Without that wait a test's first call could race
    // the service's start.
    ASSERT_TRUE(client_->Open(&events_));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return client_->QueryAlive().value; }, 30s));
  }
  void TearDown() override {
    // A test may have shut the service down itself. The query then fails and the second Shutdown
    // is skipped.
    if (client_->QueryAlive().ok()) {
      EXPECT_TRUE(client_->Shutdown().value);
    }
    // Both ways out must end in exit code 0. After a test that already waited for the exit, this
    // is a second wait on the same process, so Wait has to give the exit code again.
    EXPECT_EQ(service_.Wait(30s), std::optional<DWORD>(0));
    // Released after the service has ended, so the client stays open while the service shuts down.
    client_.reset();
  }

  // The journal lines of a component that start with `head`.
  Lines Calls(const std::string& component, const std::string& head) {
    // Reads the journal afresh on each call, so counts taken before and after a client call can be
    // compared.
    Lines found;
    for (const std::string& line : deployment_.Journal(component))
      if (StartsWith(line, head)) found.push_back(line);
    return found;
  }

  vqtest::Deployment deployment_;
  vqtest::ChildProcess service_;
  RecordingEvents events_;
  std::unique_ptr<vq::Client> client_;
};

// On failure these give Describe() with its detail, so a mismatch in the tables prints why the
// call failed.
std::string Said(const vq::Result<uint32_t>& r) { return r ? "result " + std::to_string(r.value) : r.Describe(); }
std::string Said(const vq::Result<vq::Done>& r) { return r ? "done" : r.Describe(); }

TEST_F(ClientE2ETest, EveryCallReachesTheEngine) {
  deployment_.Command("AudioEngine", "result Request4 7");
  deployment_.Command("AudioEngine", "mediainfo word17=5 percent20=50 text8=abc list16=1,2");
  // The engine's 0x1234 comes back as a single byte, so the client sees its low byte: 0x34 is 52.
  deployment_.Command("netfetch", "result StartDown 0x1234");
  deployment_.Command("netfetch", "resinfo 7 abc");
  // Only the first and last words are set. The journal prefix "01000000" is the first word, 1,
  // printed byte by byte in little-endian order.
  std::array<uint32_t, 14> block{};
  block[0] = 1;
  block[13] = 14;
  vq::ItemRecord item;
  item.word0 = 3;
  item.text0 = "ab";
  // The journal column is only the start of a line. For SubmitItem it stops at "hash=", so this
  // row checks that the item arrived but not its hash. The window 0x1234 appears in decimal as
  // 4660.
  const struct {
    const char* component;
    std::function<std::string(vq::Client&)> call;
    const char* journal;  // the engine's line for the call
    const char* said;
  } kCases[] = {
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request17Offset8(9)); }, "Request17 9", "result 0"},
      {"AudioEngine", [&](vq::Client& c) { return Said(c.SubmitItem(item, 5)); }, "SubmitItem hash=", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request4()); }, "Request4", "result 7"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request5()); }, "Request5", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request6(66)); }, "Request6 66", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request7(1, 2)); }, "Request7 1 2", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request8(8)); }, "Request8 8", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request9(255)); }, "Request9 255", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.SetVolume(0.5f)); }, "Request10 0.5", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request11(11)); }, "Request11 11", "result 0"},
      {"AudioEngine",
       [](vq::Client& c) {
         return Said(c.Request12({1, 2, 3, 4}));
       },
       "Request12 1 2 3 4", "done"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request13(13)); }, "Request13 13", "done"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request14(14)); }, "Request14 14", "done"},
      {"AudioEngine", [&](vq::Client& c) { return Said(c.Request15(block)); }, "Request15 01000000", "done"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request16(16)); }, "Request16 16", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request17(17)); }, "Request17 17", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request18(18)); }, "Request18 18", "done"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request19()); }, "Request19", "result 0"},
      {"AudioEngine",
       [](vq::Client& c) {
         const vq::Result<vq::MediaInfo> r = c.QueryMediaInfo();
         // The fields are read only if the call succeeded. The sums bind tighter than the
         // conditional, so the whole text is one branch and Describe() the other. The expected
         // values are those scripted by the mediainfo command above.
         return r ? "word17=" + std::to_string(r.value.word17) + " percent=" + std::to_string(r.value.percent) +
                        " list16=" + std::to_string(r.value.list16.size()) + " text8=" + r.value.text8
                  : r.Describe();
       },
       "QueryMediaInfo", "word17=5 percent=50 list16=2 text8=abc"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request21()); }, "Request21", "done"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request4096(1)); }, "Request4096 1", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request4097()); }, "Request4097", "result 0"},
      {"AudioEngine",
       [](vq::Client& c) {
         return Said(c.Request4098(5, {'a', 'b', 'c'}));
       },
       "Request4098 5 3 616263 +0000", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request4099(1, 2)); }, "Request4099 1 2", "result 0"},
      {"AudioEngine", [](vq::Client& c) { return Said(c.Request4100(9)); }, "Request4100 9", "result 0"},
      {"netfetch",
       [](vq::Client& c) {
         // The numbers 3, 40 and 50 show up in the journal as number1 to number3. The fourth, 60,
         // does not: the line has "observer=set" between number3 and the flag.
         const vq::Result<uint8_t> r = c.StartDownload({1, 2}, "a", 3, 40, 50, 60, true, "b");
         return r ? "byte " + std::to_string(r.value) : r.Describe();
       },
       "StartDown sign=1,2 text1=\"a\" number1=3 number2=40 number3=50 observer=set flag=1 text2=\"b\"", "byte 52"},
      {"netfetch",
       [](vq::Client& c) {
         return Said(c.StopDownload({7, 8}, "path"));
       },
       "StopDown sign=7,8 observer=set text=\"path\"", "done"},
      {"netfetch",
       [](vq::Client& c) {
         return Said(c.DeleteResource({9, 10}));
       },
       "DelRes sign=9,10 observer=set", "done"},
      {"netfetch",
       [](vq::Client& c) {
         // The journal shows outNumber=0 and an empty outText, the state before the engine fills
         // them in. The 7 and "abc" in the result are what the resinfo command scripted.
         const vq::Result<vq::ResourceInfo> r = c.GetResourceInfo({3, 4}, "q");
         return r ? "number " + std::to_string(r.value.number) + " text " + r.value.text : r.Describe();
       },
       "GetResInfo sign=3,4 outNumber=0 outText=\"\" text=\"q\"", "number 7 text abc"},
      {"netfetch", [](vq::Client& c) { return Said(c.SetMessageWindow(0x1234)); }, "SetSysMsgWnd window=4660",
       "done"},
      {"netfetch",
       [](vq::Client& c) {
         // The journal gives just the block's length, so this row proves that three bytes arrived,
         // not which ones.
         return Said(c.CallEx({'a', 'b', 'c'}));
       },
       "CallEx length=3", "done"},
      {"netfetch", [](vq::Client& c) { return Said(c.StopAllDownloads()); }, "StopAll", "done"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.journal);
    // Counted before the call because a prefix can match other lines too: "Request4" also matches
    // "Request4096 1". Comparing with before + 1 shows that this call added exactly one matching
    // line.
    const size_t before = Calls(c.component, c.journal).size();
    EXPECT_EQ(c.call(*client_), c.said);
    // The service calls the engine before it replies: the line is there.
    EXPECT_EQ(Calls(c.component, c.journal).size(), before + 1)
        << testing::PrintToString(deployment_.Journal(c.component));
  }
  const Lines lines = events_.Lines();
  // The 5 is SubmitItem's second argument, coming back in an event and not in the call's reply.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "item 5"), lines.end());  // event 20 of SubmitItem
}

TEST_F(ClientE2ETest, EveryEventArrivesDecoded) {
  // The download engine learns the observer from StartDown.
  ASSERT_TRUE(client_->StartDownload({1, 2}, "", 0, 0, 4, 0, false, ""));
  // Must come before "fire 6", whose event is expected to carry these values.
  deployment_.Command("AudioEngine", "mediainfo word17=5 text8=abc");
  // The audio engine's numbers start at 0, so fire 0 raises event 1 and fire 18 event 19. Fire 19
  // gives "started", not an item event, which comes from SubmitItem instead. For netfetch, fires 1
  // to 5 match the event numbers and fire 6 gives the second shape of event 5.
  const struct {
    const char* component;
    const char* fire;
    const char* line;
  } kCases[] = {
      {"AudioEngine", "fire 0", "p1"},
      {"AudioEngine", "fire 1 7", "p2 7"},
      {"AudioEngine", "fire 2", "p3"},
      {"AudioEngine", "fire 3", "p4"},
      {"AudioEngine", "fire 4", "p5"},
      {"AudioEngine", "fire 5 66", "p6 66"},
      {"AudioEngine", "fire 6", "media word17=5 text8=abc"},
      {"AudioEngine", "fire 7", "p8"},
      {"AudioEngine", "fire 8", "p9"},
      {"AudioEngine", "fire 9 5 6", "p10 5,6"},
      {"AudioEngine", "fire 10 1 2 3 4 hi", "p11 1,4 hi"},
      {"AudioEngine", "fire 11", "p12"},
      {"AudioEngine", "fire 12", "p13"},
      {"AudioEngine", "fire 13", "p14"},
      {"AudioEngine", "fire 14", "p15"},
      {"AudioEngine", "fire 15 3", "p16 3"},
      {"AudioEngine", "fire 16", "p17"},
      {"AudioEngine", "fire 17", "p18"},
      {"AudioEngine", "fire 18", "p19"},
      {"AudioEngine", "fire 19", "started"},
      {"netfetch", "fire 1 1,2 ab 3", "d1 1,2 ab 3"},
      {"netfetch", "fire 2 5,6", "d2 5,6"},
      {"netfetch", "fire 3 1,2 9", "d3 1,2 9"},
      {"netfetch", "fire 4 1,2 10 256 65536", "d4 1,2 10,256,65536"},
      {"netfetch", "fire 5 9,8", "d5 9,8"},
      {"netfetch", "fire 6 1,2 3,4 xyz", "d5pair 1,2 3,4 xyz"},
  };
  // Everything is fired first and looked for afterwards. The recorder keeps its lines, so the
  // order in which the two engines' events arrive does not matter.
  for (const auto& c : kCases) deployment_.Command(c.component, c.fire);
  auto has = [&](const std::string& line) {
    // One snapshot serves both the search and the end check. Two calls to Lines() could give
    // iterators of different lists.
    const Lines lines = events_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fire);
    // Events arrive on their own time, so each is polled for, up to 30 seconds. On failure the
    // lines received so far are printed.
    EXPECT_TRUE(vqtest::WaitUntil([&] { return has(c.line); }, 30s)) << testing::PrintToString(events_.Lines());
  }
  // Runs after the expected lines have arrived, so it also catches an extra event that came in but
  // could not be decoded.
  for (const std::string& line : events_.Lines()) EXPECT_FALSE(StartsWith(line, "undecoded")) << line;
}

TEST_F(ClientE2ETest, AServiceThatGoesAwayIsAnError) {
  EXPECT_TRUE(client_->Shutdown().value);
  // The process must have ended before the next call, or the service might still answer it.
  EXPECT_EQ(service_.Wait(30s), std::optional<DWORD>(0));
  const vq::Result<uint32_t> after = client_->SetVolume(0.5f);
  EXPECT_EQ(after.error, vq::ClientError::kNotLinked) << after.Describe();
  // The fixture sets only the directory, so the channel name and the 3000 ms in this text are the
  // client's default settings. The error arrives after a bounded wait and says what was missing.
  EXPECT_NE(after.Describe().find("no service linked on channel vqtu within 3000 ms"), std::string::npos);
}

// The example client of examples/, as deployed beside vqctl: started before
// the service, as the main client is, it sees the service's first event,
// submits an item, sets the volume and says so in words. With VQ_EXAMPLE_EXE
// set, that program (the example built against the installed SDK) takes the
// deployed one's place.
TEST(ExampleClientTest, PrintsTheStartEventAndTheVolumesReply) {
  vqtest::Deployment deployment("client-example");
  if (const char* built = std::getenv("VQ_EXAMPLE_EXE")) {
    // FALSE lets the copy overwrite the deployed vqexample.exe, so the rest of the test runs the
    // same path either way.
    ASSERT_TRUE(CopyFileA(built, deployment.Path("vqexample.exe").c_str(), FALSE))
        << built << ": error " << GetLastError();
  }
  vqtest::ChildProcess example;
  // The argument "2" is the running time in seconds that the last expected line, "done after 2 s",
  // reports.
  ASSERT_TRUE(example.Start(deployment.Path("vqexample.exe"), {"2"}, deployment.Environment()));
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(deployment.Path("VqCoreService.exe"), {}, deployment.Environment()));
  // The example ends by itself. Its output is read after the exit, so it is complete.
  EXPECT_EQ(example.Wait(60s), std::optional<DWORD>(0)) << example.Output();
  const std::string output = example.Output();
  for (const char* line :
       {"linked to the service", "event 21: the service has started", "submitted item 7: the engine answered 0",
        "event 20: the service took item 7", "set the volume to 0.5: the engine answered 0", "done after 2 s"}) {
    // Each line is looked for anywhere in the output, so their order is not checked.
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
  // The engine got what the example sent.
  const Lines journal = deployment.Journal("AudioEngine");
  // Compares whole lines, not prefixes, and wants exactly one: the volume was set once, with the
  // value 0.5.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Request10 0.5"), 1);
  vq::ClientSettings settings;
  settings.directory = deployment.dataDir;
  // The example leaves the service running, so a second client is opened here just to shut it
  // down.
  vq::Client client(settings);
  ASSERT_TRUE(client.Open());
  EXPECT_TRUE(client.Shutdown().value);
  EXPECT_EQ(service.Wait(30s), std::optional<DWORD>(0));
}

}  // namespace
