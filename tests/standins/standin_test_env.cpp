#include "standin_test_env.h"

#include <algorithm>

namespace standintest {

const std::string& JournalDirectory() {
  static const std::string dir = [] {
    const std::string made = vqtest::MakeTempDirectory("standin-journal");
    SetVariable("VQ_STANDIN_DIR", made);
    return made;
  }();
  return dir;
}

namespace {
// Before any test runs, so that no stand-in fixes its journal folder first.
const std::string& g_journalDirectory = JournalDirectory();
}  // namespace

JournalMark::JournalMark(const std::string& component)
    : path_(JournalDirectory() + "\\" + component + ".journal"), seen_(vqtest::ReadLines(path_).size()) {}

std::vector<std::string> JournalMark::NewLines() const {
  std::vector<std::string> lines = vqtest::ReadLines(path_);
  // The smaller of the two counts keeps the erase within the vector when the file now holds fewer
  // lines than at the mark.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, lines.size())));
  return lines;
}

}  // namespace standintest
