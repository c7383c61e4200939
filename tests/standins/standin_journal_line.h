// The lines the journal test's writers record: each names its writer, thread
// and number and carries a filler whose length varies with the number, so a
// line that lost or gained bytes no longer matches the one expected.
#pragma once

#include <string>

namespace standintest {

inline std::string JournalLine(int writer, int thread, int number) {
  return "w" + std::to_string(writer) + " t" + std::to_string(thread) + " n" + std::to_string(number) + " " +
         std::string(static_cast<size_t>(number % 97), static_cast<char>('a' + (writer + thread) % 26)) + " end";
}

}  // namespace standintest
