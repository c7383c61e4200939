// The test support itself, as the end-to-end tests rely on it: arguments and
// environment reach the child unchanged, the full 32-bit exit code comes
// back, and a deployment is a private copy without the test programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

std::string Probe() { return vqtest::BinDirectory() + "\\standin_probe.exe"; }

// Text-mode output on Windows turns "\n" into "\r\n"; removing the "\r" lets the tests compare
// with plain line ends.
std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The probe's brackets show where each argument begins and ends, so an empty one appears as "[]".
// The extra "next" shows when a badly quoted argument swallows its neighbour or is split into two.
TEST(ChildProcess, ArgumentsArriveUnchanged) {
  static const struct {
    const char* name;
    std::string arg;
  } kCases[] = {
      {"plain", "abc"},
      {"empty", ""},
      {"spaces", "a b  c"},
      {"quote", "say \"hi\""},
      {"backslashes before a quote", "a\\\\\"b"},
      {"trailing backslash with space", "C:\\some dir\\"},
      {"tab", "a\tb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = vqtest::Run(Probe(), {"args", c.arg, "next"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(WithoutCarriageReturns(run->output), "[" + c.arg + "]\n[next]\n");
  }
}

// One variable is only inherited, one is replaced, one is added and one is left unset. The
// replacement is spelled in lower case, so it also proves that the override finds the parent's
// upper-case name and that the old value does not survive beside it.
TEST(ChildProcess, EnvironmentIsTheCurrentOneWithTheGivenSettingsOnTop) {
  SetEnvironmentVariableA("VQ_SUPPORT_INHERITED", "from parent");
  SetEnvironmentVariableA("VQ_SUPPORT_OVERRIDDEN", "old");
  static const struct {
    const char* name;
    const char* expected;
  } kCases[] = {
      {"VQ_SUPPORT_INHERITED", "from parent"},
      {"VQ_SUPPORT_OVERRIDDEN", "new value"},
      {"vq_support_added", "added"},  // names match in any case, as on Windows
      {"VQ_SUPPORT_NEVER_SET", "<unset>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto run = vqtest::Run(Probe(), {"env", c.name},
                                 {{"vq_support_overridden", "new value"}, {"VQ_SUPPORT_ADDED", "added"}});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(WithoutCarriageReturns(run->output), std::string(c.expected) + "\n");
  }
}

// The two large codes do not fit a signed 32-bit number, and cut to eight bits 0xC0000005 would
// come back as 5. The probe gets the code in decimal, here 3221225477.
TEST(ChildProcess, WaitGivesTheFull32BitExitCode) {
  for (DWORD code : {0ul, 14ul, 0xC0000005ul, 0xC00000FDul}) {
    SCOPED_TRACE(code);
    vqtest::ChildProcess child;
    ASSERT_TRUE(child.Start(Probe(), {"exit", std::to_string(code)}));
    EXPECT_EQ(child.Wait(10s), std::optional<DWORD>(code));
  }
}

// A timed-out Wait leaves the process running, and after Kill the handle is still open, so a
// second Wait can read the exit code 1 that Kill set. A program that cannot be started gives no
// result at all.
TEST(ChildProcess, WaitTimesOutOnARunningProcessAndKillEndsIt) {
  vqtest::ChildProcess child;
  ASSERT_TRUE(child.Start(Probe(), {"wait"}));
  EXPECT_EQ(child.Wait(200ms), std::nullopt);
  child.Kill();
  EXPECT_EQ(child.Wait(5s), std::optional<DWORD>(1u));
  EXPECT_FALSE(vqtest::Run(vqtest::BinDirectory() + "\\no_such_program.exe", {}).has_value());
}

TEST(Deployment, IsAPrivateCopyWithoutTestProgramsOrTheNamedFiles) {
  // Kept outside the inner block, because the folder's removal can be checked only after the
  // Deployment has been destroyed.
  std::string dir;
  {
    // VqLog.dll must still be copied, which shows that just the named library is left out.
    vqtest::Deployment deployment("support", {"VqHttp.dll"});
    dir = deployment.dir;
    EXPECT_TRUE(vqtest::FileExists(deployment.Path("standin_probe.exe")));
    EXPECT_TRUE(vqtest::FileExists(deployment.Path("VqLog.dll")));
    EXPECT_FALSE(vqtest::FileExists(deployment.Path("VqHttp.dll")));
    EXPECT_FALSE(vqtest::FileExists(deployment.Path("test_support_tests.exe")));
    for (const std::string& sub :
         {deployment.standinDir, deployment.logDir, deployment.configDir, deployment.dataDir})
      EXPECT_TRUE(vqtest::FileExists(sub)) << sub;
    EXPECT_EQ(deployment.Environment().at("VQ_STANDIN_DIR"), deployment.standinDir);

    // Command appends, so both lines remain in order, whereas WriteConfig replaces the whole file.
    deployment.Command("Probe", "first line");
    deployment.Command("Probe", "second line");
    EXPECT_THAT(vqtest::ReadLines(deployment.standinDir + "\\Probe.commands"),
                testing::ElementsAre("first line", "second line"));
    deployment.WriteConfig("[config]\nversion=9\n");
    EXPECT_THAT(vqtest::ReadLines(deployment.configDir + "\\config.ini"),
                testing::ElementsAre("[config]", "version=9"));
    // Made with the same tag while the first still exists, so only the unique part of the name can
    // keep the two apart.
    vqtest::Deployment other("support");
    EXPECT_NE(other.dir, deployment.dir);
  }
  EXPECT_FALSE(vqtest::FileExists(dir));
}

// Removal happens at program exit, which a test cannot observe in its own process, so the probe
// makes the folder and prints its path. An empty setting counts as not set.
TEST(MakeTempDirectory, FoldersGoWhenTheProgramEndsUnlessKept) {
  static const struct {
    const char* keep;  // VQ_KEEP_DEPLOYMENTS
    bool remains;
  } kCases[] = {{"", false}, {"1", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("VQ_KEEP_DEPLOYMENTS=") + c.keep);
    const auto run = vqtest::Run(Probe(), {"make-temp"}, {{"VQ_KEEP_DEPLOYMENTS", c.keep}});
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exitCode, 0u);
    std::string dir = WithoutCarriageReturns(run->output);
    ASSERT_FALSE(dir.empty());
    // The path has to lose its line end before it can name a folder.
    dir.pop_back();  // the newline
    EXPECT_EQ(vqtest::FileExists(dir), c.remains) << dir;
    // Clears away the folder that the "1" row keeps on purpose; in the other row it is already
    // gone and the call simply fails.
    RemoveDirectoryA(dir.c_str());
  }
}

}  // namespace
