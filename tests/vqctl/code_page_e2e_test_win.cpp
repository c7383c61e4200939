// Payload texts as a person in a double-byte locale reads them: vqctl
// converts from the ANSI code page of the locale it runs in (or the one
// --code-page names) to UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "win_test_support.h"

namespace {

using std::chrono::seconds;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Payload texts in the code page of the locale vqctl runs in (GBK here, code
// page 936), or of --code-page: a title reads right in listen, and in decode
// of the capture, as text and as JSON. A lead byte without its trail byte
// stays visible.
TEST(VqctlCodePageTest, TextsInTheSystemsCodePage) {
  // ctest starts this program in the locale zh_CN.UTF-8; Wine gives it, and
  // the programs it starts, that locale's ANSI code page.
  ASSERT_EQ(GetACP(), 936u) << "run under LC_ALL=zh_CN.UTF-8";
  vqtest::Deployment deployment("vqctl-code-page");
  deployment.WriteConfig("[Capture]\nenabled=true\n");
  const std::map<std::string, std::string> environment = deployment.Environment();
  auto vqctl = [&](const std::vector<std::string>& args) {
    auto result = vqtest::Run(deployment.Path("vqctl.exe"), args, environment, seconds(60));
    return result ? *result : vqtest::RunResult{0xFFFFFFFFu, "vqctl did not finish"};
  };
  const std::string gbk = "\xC4\xE3\xBA\xC3\xC4";  // two characters, then a lead byte alone
  const std::string text = "\"\xE4\xBD\xA0\xE5\xA5\xBD\\xC4\"";
  const std::string json = "\"\xE4\xBD\xA0\xE5\xA5\xBD\\\\xC4\"";

  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(deployment.Path("VqCoreService.exe"), {}, deployment.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return vqctl({"alive"}).exitCode == 0; }, seconds(30)));
  ASSERT_EQ(vqctl({"download", "start", "--sign", "1,2"}).exitCode, 0u);
  // One listener at a time: an event goes to the clients linked when it is
  // sent, or waits for the next one when none is.
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } kListeners[] = {
      {{"listen", "--count", "1", "--seconds", "60"}, "event1 sign=1,2 text=" + text + " value=3"},
      {{"listen", "--count", "1", "--seconds", "60", "--json"}, "\"text\":" + json + ",\"value\":3"},
  };
  for (const auto& c : kListeners) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    vqtest::ChildProcess listener;
    ASSERT_TRUE(listener.Start(deployment.Path("vqctl.exe"), c.args, environment));
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Contains(listener.Output(), "listening"); }, seconds(30)));
    deployment.Command("netfetch", "fire 1 1,2 " + gbk + " 3");
    EXPECT_EQ(listener.Wait(seconds(30)), std::optional<DWORD>(0));
    EXPECT_TRUE(Contains(listener.Output(), c.shown)) << listener.Output();
  }
  ASSERT_EQ(vqctl({"shutdown"}).exitCode, 0u);
  EXPECT_EQ(service.Wait(seconds(30)), std::optional<DWORD>(0));

  const std::vector<std::string> captures = vqtest::FileNames(deployment.logDir, "capture-*.vqcap");
  ASSERT_EQ(captures.size(), 1u);
  const std::string file = deployment.logDir + "\\" + captures[0];
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } kCases[] = {
      {{"decode", file}, "event1 sign=1,2 text=" + text + " value=3"},
      {{"decode", file, "--json"}, "\"text\":" + json},
      {{"decode", "--code-page=936", file}, "event1 sign=1,2 text=" + text},
      // Another code page, chosen: the same bytes are Western characters.
      {{"decode", "--code-page", "1252", file}, "event1 sign=1,2 text=\"\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83\xC3\x84\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const vqtest::RunResult decoded = vqctl(c.args);
    EXPECT_EQ(decoded.exitCode, 0u) << decoded.output;
    EXPECT_TRUE(Contains(decoded.output, c.shown)) << decoded.output;
  }
  const vqtest::RunResult unknown = vqctl({"decode", "--code-page=1", file});
  EXPECT_EQ(unknown.exitCode, 2u) << unknown.output;
  EXPECT_TRUE(Contains(unknown.output, "--code-page 1 is no code page this system converts")) << unknown.output;
}

}  // namespace
