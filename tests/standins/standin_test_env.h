// What the in-process tests of the support stand-ins share: the environment
// settings that point the stand-ins at a test's own folders, and the journal.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "win_test_support.h"

namespace standintest {

// Sets a variable for this process, in both the C run time's copy of the
// environment (getenv) and the Win32 one (GetEnvironmentVariable).
inline void SetVariable(const std::string& name, const std::string& value) {
  _putenv((name + "=" + value).c_str());
  SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
}

// A child's printed output without the CR that console text mode adds.
inline std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The stand-ins fix their journal folder at their first call, so one folder
// serves the whole test process; tests look at the lines added since a mark.
const std::string& JournalDirectory();

class JournalMark {
 public:
  explicit JournalMark(const std::string& component);
  // The journal lines recorded since the mark was taken.
  std::vector<std::string> NewLines() const;

 private:
  std::string path_;
  size_t seen_;
};

}  // namespace standintest
