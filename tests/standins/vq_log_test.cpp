// VqLog through its real exports: the line format, level filtering, client
// error reports kept as data, and many threads logging at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_test_env.h"
#include "vq/vqlog.h"

namespace {

using standintest::JournalMark;
using standintest::SetVariable;
using testing::ElementsAre;

class VqLogTest : public testing::Test {
 protected:
  // Rows of a table call this again themselves to start with an empty log folder. The level is set
  // each time because it belongs to the process and would otherwise carry over from an earlier
  // test or row.
  void SetUp() override {
    logDir_ = vqtest::MakeTempDirectory("vqlog");
    SetVariable("VQ_LOG_DIR", logDir_);
    ResetLogLevel(2);
  }
  std::vector<std::string> LogLines() const { return vqtest::ReadLines(logDir_ + "\\VqCoreService.log"); }
  std::vector<std::string> ClientErrorLines() const { return vqtest::ReadLines(logDir_ + "\\client_errors.log"); }
  std::string logDir_;
};

// Everything after the time, the thread id and the level.
std::string Tail(const std::string& line) {
  // The search for the next space starts one past the match, which itself begins with a space, and
  // so finds the one behind the number: "... level=4 M [T] at 4" gives "M [T] at 4". A line
  // without a level gives an empty string.
  const size_t at = line.find(" level=");
  return at == std::string::npos ? "" : line.substr(line.find(' ', at + 1) + 1);
}

TEST_F(VqLogTest, LineCarriesTimeThreadLevelModuleTagAndFormattedText) {
  YL_Log("CoreService", 4, "CoreService", "%s status: %d", "p2p", -3);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} tid=(\d+) level=4 CoreService \[CoreService\] p2p status: -3)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  // The line must carry the id of the thread that called YL_Log, which here is the test's own.
  EXPECT_EQ(std::stoul(match[1].str()), GetCurrentThreadId());
}

TEST_F(VqLogTest, TextStaysOnOneLine) {
  // Control characters are escaped in the module, the tag, the format and its arguments alike. The
  // backslash is doubled as well, so an escaped line break can be told from a backslash followed
  // by an n in the text.
  YL_Log("Mod\nule", 4, "t\tag", "first\r\nsecond \\ %s", "x\ny");
  ASSERT_THAT(LogLines(), testing::SizeIs(1));
  EXPECT_EQ(Tail(LogLines()[0]), "Mod\\nule [t\\tag] first\\r\\nsecond \\\\ x\\ny");
}

TEST_F(VqLogTest, ResetLogLevelDecidesWhichLevelsAreWritten) {
  // A line is written when its level is at least the process level: 3 lets 3, 4 and 5 through, 6
  // is above all the levels tried and silences them, and -1 lets everything pass.
  static const struct {
    int processLevel;
    std::vector<int> written;
  } kCases[] = {
      {0, {0, 1, 2, 3, 4, 5}}, {3, {3, 4, 5}}, {5, {5}}, {6, {}}, {-1, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("process level " + std::to_string(c.processLevel));
    SetUp();
    // Taken after SetUp, whose own ResetLogLevel(2) would otherwise be the first new journal line.
    const JournalMark journal("VqLog");
    ResetLogLevel(c.processLevel);
    for (int level = 0; level <= 5; ++level) YL_Log("M", level, "T", "at %d", level);
    std::vector<std::string> expected;
    for (int level : c.written) expected.push_back("M [T] at " + std::to_string(level));
    std::vector<std::string> tails;
    for (const std::string& line : LogLines()) tails.push_back(Tail(line));
    EXPECT_EQ(tails, expected);
    ASSERT_FALSE(journal.NewLines().empty());
    EXPECT_EQ(journal.NewLines()[0], "ResetLogLevel " + std::to_string(c.processLevel));
  }
}

TEST_F(VqLogTest, ClientErrorTextsAreRecordedAsData) {
  // The fields are joined by tabs, so an empty last text leaves a tab at the end. The directives
  // row would come out changed if a text were ever used as a format string.
  static const struct {
    const char* name;
    std::vector<std::string> texts;
    std::string fields;  // as written after the time
  } kCases[] = {
      {"client loss", {"vqservice", "PROCESSLOSE", "VQTUNE", ""}, "vqservice\tPROCESSLOSE\tVQTUNE\t"},
      {"format directives", {"%s%n%s", "%d", "%%", "%x"}, "%s%n%s\t%d\t%%\t%x"},
      {"separators in texts", {"a\tb", "c\nd", "e\\", ""}, "a\\tb\tc\\nd\te\\\\\t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const JournalMark journal("VqLog");
    LogClientErrorMsg(c.texts[0], c.texts[1], c.texts[2], c.texts[3]);
    const std::vector<std::string> lines = ClientErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    // Tabs inside the texts are written as a backslash and a t, so the first real tab is the one
    // that ends the time.
    const size_t tab = lines[0].find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, tab), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
    EXPECT_EQ(lines[0].substr(tab + 1), c.fields);
    EXPECT_THAT(journal.NewLines(), ElementsAre("LogClientErrorMsg\t" + c.fields));
    // Client errors go to their own file and leave the service log untouched.
    EXPECT_TRUE(LogLines().empty());
  }
}

TEST_F(VqLogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The thread and line numbers make each text unique, which the count at the end relies on.
      for (int i = 0; i < kLinesEach; ++i) YL_Log("M", 4, "T", "thread %d line %d", t, i);
    });
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> seen;
  for (const std::string& line : LogLines()) {
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(.* tid=\d+ level=4 M \[T\] thread \d+ line \d+)"))) << line;
    seen.insert(Tail(line));
  }
  // All 8 * 150 = 1200 texts differ, so a lost line, or two run together into one, leaves the set
  // smaller.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
}

// A fresh process, as the service is: the level it starts with, and the log
// folder it uses without VQ_LOG_DIR.
TEST(VqLogProcess, FreshProcessWritesLevelTwoAndAboveBesideTheExecutable) {
  // The rows on either side of 2 pin down the starting level: 1 is dropped and 2 is written.
  static const struct {
    int level;
    bool written;
  } kCases[] = {{0, false}, {1, false}, {2, true}, {4, true}, {5, true}};
  vqtest::Deployment deployment("vqlog-fresh");
  for (const auto& c : kCases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    const std::string text = "fresh at " + std::to_string(c.level);
    // Without a fourth argument the probe doesn't call ResetLogLevel, so the level a new process
    // starts with decides.
    const auto run = vqtest::Run(deployment.Path("standin_probe.exe"), {"log", std::to_string(c.level), text},
                                 {{"VQ_LOG_DIR", ""}});
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exitCode, 0u) << run->output;
    const std::vector<std::string> lines = vqtest::ReadLines(deployment.dir + "\\log\\VqCoreService.log");
    // The rows share one deployment and its log keeps growing, so each row searches for its own
    // text, which contains its level, rather than counting lines.
    const bool found = std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return Tail(l) == "Probe [probe] " + text; });
    EXPECT_EQ(found, c.written);
  }
}

}  // namespace
