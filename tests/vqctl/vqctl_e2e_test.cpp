// vqctl's download group against the real service: each named command sends
// the payload the engine call shows, replies are decoded, and `vqctl listen`
// decodes every download event.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "win_test_support.h"

namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test its own deployment and a running service. Service and vqctl processes get the
// same environment from the deployment, and the tests reach the service only by running vqctl.exe,
// as a user would.
class VqctlDownloadTest : public ::testing::Test {
 protected:
  VqctlDownloadTest() : deployment_("vqctl-download") {}

  // A failed assertion here skips the test body, but gtest still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
    // A started process may not answer yet, so alive is run again and again until it exits with 0.
    // Without this wait the first command of a test could find no service.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Vqctl({"alive"}).exitCode == 0; }, seconds(30)));
  }
  // Stops the service through its own shutdown command and expects exit code 0 within 30 seconds,
  // so every test of the fixture also checks an orderly end.
  void TearDown() override {
    // The result is not looked at; the service's exit code below is what decides.
    Vqctl({"shutdown"});
    EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(0));
  }

  vqtest::RunResult Vqctl(const std::vector<std::string>& args) {
    auto result = vqtest::Run(deployment_.Path("vqctl.exe"), args, deployment_.Environment(), seconds(30));
    // When the run gives no result, the caller gets an exit code that no case expects. The
    // comparison then fails with a readable text, and no empty optional is dereferenced.
    return result ? *result : vqtest::RunResult{0xFFFFFFFFu, "vqctl did not finish"};
  }

  // Declared before the service, so it is destroyed after it: members go in reverse order.
  vqtest::Deployment deployment_;
  vqtest::ChildProcess service_;
};

// Scripts the engine's answers first, then runs the commands one by one and compares both what
// vqctl printed and what the engine wrote to its journal.
TEST_F(VqctlDownloadTest, NamedCommandsReachTheEngine) {
  // The start command prints only the low byte of this result: 0x1234 ends in 0x34, which is the
  // 52 in the expected output.
  deployment_.Command("netfetch", "result StartDown 0x1234");
  // Answers the info command, whose expected output repeats the 7 and the text.
  deployment_.Command("netfetch", "resinfo 7 abc");
  const struct {
    std::vector<std::string> args;
    DWORD exitCode;
    // The exact journal lines that one command adds. It is empty for the raw cmd and for usage
    // errors, which must not reach the engine. Where options are left out, the line shows the
    // defaults: number3 becomes 4 and the other numbers 0. A window given as 0x1234 is logged in
    // decimal, 4660.
    Lines engineCalls;
    const char* output;  // a part of vqctl's output
  } kCases[] = {
      {{"download", "start", "--sign", "1,2", "--text1", "a", "--number1", "3", "--number2", "40", "--number3", "50",
        "--number4", "60", "--flag", "1", "--text2", "b"},
       0,
       {"StartDown sign=1,2 text1=\"a\" number1=3 number2=40 number3=50 observer=set flag=1 text2=\"b\""},
       "result byte 52"},
      {{"download", "start", "--sign", "1,2"},
       0,
       {"StartDown sign=1,2 text1=\"\" number1=0 number2=0 number3=4 observer=set flag=0 text2=\"\""},
       "result byte 52"},
      {{"download", "stop", "--sign", "7,8", "--text", "path"},
       0,
       {"StopDown sign=7,8 observer=set text=\"path\""},
       "done"},
      {{"download", "delete", "--sign", "9,10"}, 0, {"DelRes sign=9,10 observer=set"}, "done"},
      {{"download", "info", "--sign", "3,4", "--text", "q"},
       0,
       {"GetResInfo sign=3,4 outNumber=0 outText=\"\" text=\"q\""},
       "number 7 text \"abc\""},
      {{"download", "set-window", "--window", "0x1234"}, 0, {"SetSysMsgWnd window=4660"}, "done"},
      {{"download", "call-ex", "--hex", "616263"},
       0,
       {"CallEx length=3 block=set fnv=1A47E90B data=616263"},
       "done"},
      {{"download", "cmd", "12", "--hex", "01000000"}, 0, {}, "no reply"},
      {{"download", "stop-all"}, 0, {"StopAll"}, "done"},
      // Usage errors send nothing.
      {{"download", "start"}, 2, {}, ""},
      {{"download", "start", "--sign", "x"}, 2, {}, ""},
      {{"download", "start", "--sign", "1,2", "--colour", "red"}, 2, {}, ""},
      {{"download", "info", "--sign"}, 2, {}, ""},
      {{"download", "bogus"}, 2, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The journal keeps growing over the cases, so its length before the run marks where this
    // command's lines begin.
    const size_t before = deployment_.Journal("netfetch").size();
    const vqtest::RunResult result = Vqctl(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_TRUE(Contains(result.output, c.output)) << result.output;
    const Lines journal = deployment_.Journal("netfetch");
    // Compares everything after that mark, so an extra engine call fails the case just as a
    // missing one does.
    EXPECT_EQ(Lines(journal.begin() + static_cast<long>(before), journal.end()), c.engineCalls);
  }
}

// The order matters: the engine must know its observer, then the listener must be ready, and only
// then are the events fired. The output is read after the listener has ended.
TEST_F(VqctlDownloadTest, ListenDecodesDownloadEvents) {
  // The engine learns the observer from StartDown.
  ASSERT_EQ(Vqctl({"download", "start", "--sign", "1,2"}).exitCode, 0u);
  vqtest::ChildProcess listener;
  // The count equals the six events fired below, so the listener ends by itself after the last
  // one; --seconds bounds its run when fewer arrive.
  ASSERT_TRUE(listener.Start(deployment_.Path("vqctl.exe"), {"listen", "--count", "6", "--seconds", "30"},
                             deployment_.Environment()));
  // Events fired before the listener is ready could be missed, and its count would then not be
  // reached.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Contains(listener.Output(), "listening"); }, seconds(30)));

  // The first case spells out all bytes: the code, the two sign words, 61 62 00 for the text and,
  // straight after the NUL, the value 3. The commands fire 5 and fire 6 both arrive as code 5; the
  // one with a second sign and a text is expected as event5-pair.
  const struct {
    const char* fire;
    const char* decoded;
  } kCases[] = {
      {"fire 1 1,2 ab 3",
       "code=1 event1 sign=1,2 text=\"ab\" value=3 hex=01 00 00 00 01 00 00 00 02 00 00 00 61 62 00 03 00 00 00"},
      {"fire 2 5,6", "code=2 event2 sign=5,6 hex="},
      {"fire 3 1,2 9", "code=3 event3 sign=1,2 value=9 hex="},
      {"fire 4 1,2 10 256 65536", "code=4 event4 sign=1,2 first=10 second=256 third=65536 hex="},
      {"fire 5 9,8", "code=5 event5 sign=9,8 hex="},
      {"fire 6 1,2 3,4 xyz", "code=5 event5-pair sign=1,2 sign2=3,4 text=\"xyz\" hex="},
  };
  for (const auto& c : kCases) deployment_.Command("netfetch", c.fire);
  // Waiting for the exit first means that the output read below is complete.
  EXPECT_EQ(listener.Wait(seconds(30)), std::optional<DWORD>(0));
  const std::string output = listener.Output();
  // Looks for each line anywhere in the output, so the order of the events is not checked.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fire);
    EXPECT_TRUE(Contains(output, std::string("event type=1 ") + c.decoded)) << output;
  }
}

// The tool as a user meets it before the service runs: every command that
// needs the service says why it is not there in the same words and exits
// with 3; a request that cannot be built exits with 2 and the reason, and no
// value makes it allocate wildly or die of an exception.
TEST(VqctlCommandLineTest, UsageErrorsAndAnAbsentService) {
  // No service is started in this deployment, so a command that gets as far as the link must fail
  // there.
  vqtest::Deployment deployment("vqctl-cli");
  auto vqctl = [&](const std::vector<std::string>& args) {
    auto result = vqtest::Run(deployment.Path("vqctl.exe"), args, deployment.Environment(), seconds(60));
    return result ? *result : vqtest::RunResult{0xFFFFFFFFu, "vqctl did not finish"};
  };
  // The 3000 ms are the wait used when no --timeout is given, as in the cases that expect this
  // text.
  const char* const kAbsent =
      "vqctl: the service is not there: no service linked on channel vqtu "
      "within 3000 ms (status 0x800700E9)";
  // Exit code 2 with no service running shows that arguments are checked before the link is tried:
  // an --image-bytes of 1000000000 is over the limit of 16777208 and is refused at once, where a
  // valid command would end with 3. Help and version need no service and exit with 0.
  const struct {
    std::vector<std::string> args;
    DWORD exitCode;
    const char* output;
  } kCases[] = {
      {{"play", "item", "--image-bytes", "1000000000"},
       2,
       "vqctl play item: --image-bytes takes a number from 0 to 16777208, not \"1000000000\""},
      {{"set-log-level", "99"}, 2, "vqctl set-log-level: LEVEL takes a number from 0 to 5, not \"99\""},
      {{"download", "start", "--sign", "1,2", "--flag", "2"}, 2, "--flag takes a number from 0 to 1"},
      {{"bogus"}, 2, "vqctl: unknown command \"bogus\""},
      {{"--version"}, 0, "vqctl 1."},
      {{"-V"}, 0, "vqctl 1."},
      {{"-h"}, 0, "  -h, --help"},
      {{"help", "play", "item"}, 0, "usage: vqctl play item [--tag N]"},
      {{"alivee"}, 2, "vqctl: unknown command \"alivee\" (did you mean alive?)"},
      {{"lisen", "--count=1"}, 2, "(did you mean listen?)"},
      {{"alive"}, 3, kAbsent},
      {{"play", "set-volume", "0.5"}, 3, kAbsent},
      {{"download", "stop-all"}, 3, kAbsent},
      {{"exiting"}, 3, kAbsent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const vqtest::RunResult result = vqctl(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_TRUE(Contains(result.output, c.output)) << result.output;
    // The GNU C++ runtime prints a line with this word when an exception is not caught, so such a
    // death shows even where the other checks would pass.
    EXPECT_FALSE(Contains(result.output, "terminate")) << result.output;
  }
}

// Where vqctl looked, when no service answered: the folder and the pipe. A
// folder that no service has used is named as such and not created.
TEST(VqctlCommandLineTest, AnAbsentServiceNamesWhereItWasLookedFor) {
  vqtest::Deployment deployment("vqctl-absent");
  // Only a path: the test does not create it, and the last check relies on that.
  const std::string unused = deployment.dataDir + "\\never-used";
  // Each case points vqctl at a folder and expects its text followed directly by that folder's
  // path, which is why every text ends in a space. The two cases with a 200 ms timeout write the
  // option once with an equals sign and once as two arguments.
  const struct {
    const char* name;
    std::string folder;
    std::vector<std::string> args;
    const char* said;
  } kCases[] = {
      {"folder of no running service",
       deployment.dataDir,
       {"alive", "--timeout=200"},
       "vqctl: tried the call-center folder "},
      {"the same from a group",
       deployment.dataDir,
       {"play", "set-volume", "0.5", "--timeout", "200"},
       "vqctl: tried the call-center folder "},
      {"a folder that does not exist",
       unused,
       {"alive"},
       "vqctl: the service is not there: no service has used the folder "},
      {"listen too", unused, {"listen", "--seconds", "1"}, "no service has used the folder "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's folder does not carry over to the next.
    std::map<std::string, std::string> environment = deployment.Environment();
    environment["VQ_DATA_DIR"] = c.folder;
    const auto result = vqtest::Run(deployment.Path("vqctl.exe"), c.args, environment, seconds(60));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 3u) << result->output;
    EXPECT_TRUE(Contains(result->output, c.said + c.folder)) << result->output;
    // Only the fixed start of the pipe name is compared; what follows the last hyphen is left
    // open.
    EXPECT_TRUE(Contains(result->output, "pipe \\\\.\\pipe\\vq-callcenter-vqtu-")) << result->output;
  }
  // Two cases have pointed vqctl at this folder by now, and neither may have created it.
  EXPECT_FALSE(vqtest::FileExists(unused));
}

// listen says when it links, when the service goes and when one comes back,
// with the service's process id; the commands that change something name
// the process that answered.
TEST(VqctlCommandLineTest, ListenFollowsTheServiceAcrossARestart) {
  vqtest::Deployment deployment("vqctl-relink");
  auto vqctl = [&](const std::vector<std::string>& args) {
    auto result = vqtest::Run(deployment.Path("vqctl.exe"), args, deployment.Environment(), seconds(60));
    return result ? *result : vqtest::RunResult{0xFFFFFFFFu, "vqctl did not finish"};
  };
  // Event 21 comes at every start: two starts, two events.
  vqtest::ChildProcess listener;
  // Started before any service, so the listener has to wait for the first one and then outlive it
  // to see the second.
  ASSERT_TRUE(listener.Start(deployment.Path("vqctl.exe"), {"listen", "--count=2", "--seconds=120"},
                             deployment.Environment()));
  // The first service starts only after this line appears, so that its start event cannot come too
  // early to be counted.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Contains(listener.Output(), "listening on "); }, seconds(30)));
  // Kept for the order check after the loop, when both service objects are gone.
  std::vector<DWORD> pids;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    vqtest::ChildProcess service;
    ASSERT_TRUE(service.Start(deployment.Path("VqCoreService.exe"), {}, deployment.Environment()));
    pids.push_back(service.Pid());
    // The wording differs between the first link and a later one, and the process id ties the line
    // to this run. A line left from the first service therefore cannot satisfy the second wait.
    const std::string linked = std::string(run ? "linked again to" : "linked to") + " the service (pid " +
                               std::to_string(service.Pid()) + ")";
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Contains(listener.Output(), linked); }, seconds(30)))
        << listener.Output();
    const std::string pid = std::to_string(service.Pid());
    const vqtest::RunResult level = vqctl({"set-log-level", "2"});
    EXPECT_EQ(level.exitCode, 0u) << level.output;
    EXPECT_TRUE(Contains(level.output, "log level set to 2 (service pid " + pid + ")")) << level.output;
    // The first run checks the plain answer and the second the JSON form, both with the service's
    // process id.
    const vqtest::RunResult shutdown = vqctl(run ? std::vector<std::string>{"shutdown", "--json"}
                                                 : std::vector<std::string>{"shutdown"});
    EXPECT_EQ(shutdown.exitCode, 0u) << shutdown.output;
    EXPECT_TRUE(Contains(shutdown.output, run ? "{\"shutdown\":\"accepted\",\"service_pid\":" + pid + "}"
                                              : "shutdown accepted (service pid " + pid + ")"))
        << shutdown.output;
    // The service must have ended by itself with 0 before the next round starts another in the
    // same deployment.
    EXPECT_EQ(service.Wait(seconds(30)), std::optional<DWORD>(0));
    // The listener ends with the second start's event; the first service's
    // end comes before it.
    const std::string gone = "link gone: the service (pid " + pid + ") ended";
    // Waiting here also keeps the second service from starting before the listener has reported
    // the loss of the first, which the order check below depends on.
    if (run == 0) {
      EXPECT_TRUE(vqtest::WaitUntil([&] { return Contains(listener.Output(), gone); }, seconds(30)))
          << listener.Output();
    }
  }
  EXPECT_EQ(listener.Wait(seconds(60)), std::optional<DWORD>(0));
  // In this order: linked, gone, linked again, gone.
  const std::string output = listener.Output();
  const size_t first = output.find("linked to the service (pid " + std::to_string(pids[0]) + ")");
  const size_t firstGone = output.find("link gone: the service (pid " + std::to_string(pids[0]) + ")");
  const size_t again = output.find("linked again to the service (pid " + std::to_string(pids[1]) + ")");
  // npos is the largest size_t, so a missing "link gone" line makes the last comparison fail. The
  // second link line needs no such check, as the loop has already waited for it.
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_LT(first, firstGone) << output;
  EXPECT_LT(firstGone, again) << output;
}

}  // namespace
