/*
 * Builds the text of a log line from the caller's strings and a number, with no system call of its
 * own. DescribeOsError joins the parts in order and passes the system's text through OneLine.
 */
#include "common/os_error.h"

#include <cstdio>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line: trailing blanks dropped, each run of line breaks (with the
// blanks around it) made one space.
std::string OneLine(const std::string& text) {
  std::string line;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      while (!line.empty() && IsBlank(line.back())) line.pop_back();
      // The space waits for the next character that is not blank, so "a \r\n b" gives "a b" and a
      // break at the end adds nothing.
      pendingSpace = !line.empty();
      continue;
    }
    if (pendingSpace) {
      if (IsBlank(c)) continue;
      line += ' ';
      pendingSpace = false;
    }
    line += c;
  }
  while (!line.empty() && IsBlank(line.back())) line.pop_back();
  return line;
}

}  // namespace

std::string DescribeOsError(const char* operation, const char* object, uint32_t code,
                            const std::string& systemText) {
  std::string line = operation ? operation : "";
  line += " failed";
  if (object && *object) {
    line += " on ";
    line += object;
  }
  char number[32];
  // uint32_t need not be unsigned long, which both formats expect, hence the cast.
  std::snprintf(number, sizeof number, code <= 0xFFFFu ? ": error %lu" : ": error 0x%08lX",
                static_cast<unsigned long>(code));
  line += number;
  const std::string text = OneLine(systemText);
  if (!text.empty()) line += ": " + text;
  return line;
}
