// VqLib and VqHttp through their real exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "standin_test_env.h"
#include "vq/vqhttp.h"
#include "vq/vqlib.h"

namespace {

using standintest::JournalMark;
using standintest::SetVariable;
using standintest::WithoutCarriageReturns;
using testing::ElementsAre;

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would make a missing
  // path look like a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(VqLibGetVqPath, CallCenterFolderComesFromTheSettingAndIsCreated) {
  // None of the three nested folders exists yet, so the call has to create the parents as well as
  // the last one.
  const std::string dir = vqtest::MakeTempDirectory("vqlib-data") + "\\not\\there\\yet";
  SetVariable("VQ_DATA_DIR", dir);
  const JournalMark journal("VqLib");
  EXPECT_EQ(VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER), dir);
  EXPECT_TRUE(IsDirectory(dir));
  // A folder type other than PATH_CALL_CENTER yields an empty path, but the call is still
  // journaled with its number.
  EXPECT_EQ(VqLib::Dir::GetVqPath(static_cast<VqLib::Dir::Path_Type>(7)), "");
  EXPECT_THAT(journal.NewLines(), ElementsAre("GetVqPath 101", "GetVqPath 7"));
}

TEST(VqLibGetVqPath, WithoutTheSettingItIsADataFolderBesideTheExecutable) {
  vqtest::Deployment deployment("vqlib-default-data");
  // The default depends on where the executable lies, so a child started from the deployment has
  // to answer; the empty VQ_DATA_DIR counts as no setting.
  const auto run = vqtest::Run(deployment.Path("standin_probe.exe"), {"data-dir"}, {{"VQ_DATA_DIR", ""}});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exitCode, 0u);
  const std::string expected = deployment.dir + "\\data";
  // Windows paths ignore case, so the comparison does too. CompareStringA returns CSTR_EQUAL for a
  // match and another nonzero value for a difference, so its result can't serve as a truth value.
  EXPECT_TRUE(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, WithoutCarriageReturns(run->output).c_str(), -1,
                             (expected + "\n").c_str(), -1) == CSTR_EQUAL)
      << run->output;
  EXPECT_TRUE(IsDirectory(expected));
}

TEST(VqLibGetUserID, SettingOrWindowsUserName) {
  char name[257] = "";
  DWORD size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  static const struct {
    const char* setting;
    std::string expected;
  } kCases[] = {{"alice", "alice"}, {"", name}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("VQ_USER_ID=") + c.setting);
    // For an empty setting SetVariable removes the variable, which is why the second row expects
    // the Windows user name.
    SetVariable("VQ_USER_ID", c.setting);
    const JournalMark journal("VqLib");
    EXPECT_EQ(VqLib::UserId::GetUserID(), c.expected);
    EXPECT_THAT(journal.NewLines(), ElementsAre("GetUserID"));
  }
  SetVariable("VQ_USER_ID", "");
}

// Each row starts a waiting process, then a process of the deployment's probe
// ends the other instances of itself; only a process of the very same
// executable may go.
TEST(VqLibKillOtherInstance, EndsOnlyOtherProcessesOfTheSameExecutable) {
  vqtest::Deployment home("kill-home");
  vqtest::Deployment elsewhere("kill-elsewhere");
  // The copy has the same contents under another name, so the last row shows that the path decides
  // and not what the file holds.
  CopyFileA(home.Path("standin_probe.exe").c_str(), home.Path("other_probe.exe").c_str(), FALSE);
  const std::string upperName = home.Path("STANDIN_PROBE.EXE");

  static const struct {
    const char* name;
    int victim;  // 0 same path, 1 same path in other case, 2 other folder, 3 other program
    bool ended;
  } kCases[] = {
      {"same executable", 0, true},
      // Windows keeps the case a program was started with; Wine reports the
      // file's own case, so there this row cannot tell the comparisons apart.
      {"same executable named in other case", 1, true},
      {"same file name in another folder", 2, false},
      {"other program in the same folder", 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string victimPath[] = {home.Path("standin_probe.exe"), upperName, elsewhere.Path("standin_probe.exe"),
                                      home.Path("other_probe.exe")};
    vqtest::ChildProcess victim;
    ASSERT_TRUE(victim.Start(victimPath[c.victim], {"wait"}, home.Environment()));
    // The victim prints "waiting" from its main function, so once that arrives it is surely
    // running when the killer looks for other instances.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return victim.Output().find("waiting") != std::string::npos; },
                                  std::chrono::seconds(10)));
    // The home journal grows from row to row; the count taken here lets the lines of earlier rows
    // be cut off below.
    const size_t journalBefore = home.Journal("VqLib").size();

    const auto killer = vqtest::Run(home.Path("standin_probe.exe"), {"kill-others"}, home.Environment());
    ASSERT_TRUE(killer.has_value());
    EXPECT_EQ(killer->exitCode, 0u);
    // The answer is 1 in the rows that spare the victim too, because a process of another path
    // doesn't count as an instance left over.
    EXPECT_EQ(WithoutCarriageReturns(killer->output), "none-left=1\n");

    std::vector<std::string> journal = home.Journal("VqLib");
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(journalBefore));
    if (c.ended) {
      // Left alone, the victim would sleep 60 seconds and return 0, so exit code 1 within five
      // seconds shows that it was ended from outside.
      EXPECT_EQ(victim.Wait(std::chrono::seconds(5)), std::optional<DWORD>(1u));
      EXPECT_THAT(journal,
                  ElementsAre("KillOtherInstance", "KillOtherInstance ended " + std::to_string(victim.Pid())));
    } else {
      // No exit code after half a second means the victim is still running.
      EXPECT_EQ(victim.Wait(std::chrono::milliseconds(500)), std::nullopt);
      EXPECT_THAT(journal, ElementsAre("KillOtherInstance"));
    }
  }
}

TEST(VqHttp, InitThenUninitAreJournaledAndUninitNeedsARunningManager) {
  const JournalMark journal("VqHttp");
  EXPECT_TRUE(InitVqHttpMgr());
  EXPECT_TRUE(UninitVqHttpMgr());
  // The manager is already shut down, so this second call returns false, yet it leaves a journal
  // line like the first.
  EXPECT_FALSE(UninitVqHttpMgr());
  EXPECT_THAT(journal.NewLines(), ElementsAre("InitVqHttpMgr", "UninitVqHttpMgr", "UninitVqHttpMgr"));
}

}  // namespace
