// The stand-ins' journal under load: several processes, each with several
// threads and a journal object per thread, record into the same folder at
// once. Every line must arrive whole and exactly once, in the component's
// own journal and in the shared sequence journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin_journal.h"
#include "standin_journal_line.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 4;
constexpr int kThreads = 3;
constexpr int kLines = 300;

// How often each line of `lines` occurs; a line that is none of the expected
// ones is kept apart, so a failure shows it.
struct Tally {
  std::map<std::string, int> seen;
  std::vector<std::string> unexpected;
};

TEST(StandinJournalTest, ConcurrentWritersLoseAndMixNothing) {
  const std::string dir = vqtest::MakeTempDirectory("journal-writers");
  std::vector<std::unique_ptr<vqtest::ChildProcess>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<vqtest::ChildProcess>());
    ASSERT_TRUE(writers.back()->Start(vqtest::BinDirectory() + "\\standin_probe.exe",
                                      {"journal", std::to_string(w), std::to_string(kThreads),
                                       std::to_string(kLines)},
                                      {{"VQ_STANDIN_DIR", dir}}));
  }
  for (auto& writer : writers) ASSERT_EQ(writer->Wait(120s), std::optional<DWORD>(0u)) << writer->Output();

  std::map<std::string, int> expected;  // line -> thread
  for (int w = 0; w < kWriters; ++w)
    for (int t = 0; t < kThreads; ++t)
      for (int n = 0; n < kLines; ++n) expected[standintest::JournalLine(w, t, n)] = t;

  // The sequence journal: "<ms> writer<T> <line>".
  Tally sequence;
  for (const std::string& line : vqtest::ReadLines(dir + "\\sequence.journal")) {
    const size_t space = line.find(' ');
    const size_t second = space == std::string::npos ? space : line.find(' ', space + 1);
    const std::string text = second == std::string::npos ? std::string() : line.substr(second + 1);
    const auto it = expected.find(text);
    if (it == expected.end() || line.substr(space + 1, second - space - 1) != "writer" + std::to_string(it->second))
      sequence.unexpected.push_back(line);
    else ++sequence.seen[text];
  }
  // The components' own journals.
  Tally own;
  for (int t = 0; t < kThreads; ++t)
    for (const std::string& line : vqtest::ReadLines(dir + "\\writer" + std::to_string(t) + ".journal")) {
      const auto it = expected.find(line);
      if (it == expected.end() || it->second != t) own.unexpected.push_back(line);
      else ++own.seen[line];
    }

  for (const auto& [name, tally] : {std::pair<const char*, const Tally&>{"sequence", sequence}, {"own", own}}) {
    SCOPED_TRACE(name);
    // The first few damaged lines say enough.
    EXPECT_EQ(tally.unexpected.size(), 0u) << ::testing::PrintToString(std::vector<std::string>(
        tally.unexpected.begin(), tally.unexpected.begin() + std::min<size_t>(tally.unexpected.size(), 5)));
    size_t missing = 0, repeated = 0;
    for (const auto& entry : expected) {
      const auto it = tally.seen.find(entry.first);
      if (it == tally.seen.end()) ++missing;
      else if (it->second != 1) ++repeated;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
  }
}

// A process that ends while it holds the folder's lock never gives it back:
// the next one to journal takes it over (and does not merely give up on it
// after its two seconds, which would leave the dead holder in place).
TEST(StandinJournalTest, ALockLeftByAProcessThatEndedIsTakenOver) {
  const std::string dir = vqtest::MakeTempDirectory("journal-dead-holder");
  // Open first: the lock lives as long as some process has it open.
  standin::FolderLock lock(dir);
  ASSERT_EQ(lock.Holder(), 0);
  vqtest::ChildProcess holder;
  ASSERT_TRUE(holder.Start(vqtest::BinDirectory() + "\\standin_probe.exe", {"journal-hold"},
                           {{"VQ_STANDIN_DIR", dir}}));
  ASSERT_EQ(holder.Wait(60s), std::optional<DWORD>(0u)) << holder.Output();
  ASSERT_NE(holder.Output().find("holder=" + std::to_string(holder.Pid())), std::string::npos) << holder.Output();

  EXPECT_EQ(lock.Holder(), static_cast<long>(holder.Pid())) << "the ended process still holds it";
  lock.Acquire();
  EXPECT_EQ(lock.Holder(), static_cast<long>(GetCurrentProcessId()));
  lock.Release();
  EXPECT_EQ(lock.Holder(), 0);
}

}  // namespace
