// The system's conversion behind vqctl's payload texts: one character at a
// time from the code page to UTF-8, and nothing for bytes that form none.
#include <gtest/gtest.h>

#include <string>

#include "code_page_text_win.h"

namespace {

// Every character of bytes as UTF-8, a byte that forms none as "<NN>".
std::string Walk(const vqctl::CodePageText& text, const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    std::string utf8;
    const size_t used = text.Next(bytes.data() + at, bytes.size() - at, &utf8);
    if (used == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", static_cast<unsigned char>(bytes[at]));
      out += hex;
      ++at;
    } else {
      out += utf8;
      at += used;
    }
  }
  return out;
}

TEST(CodePageTextTest, OneCharacterAtATime) {
  static const struct {
    uint32_t codePage;
    const char* bytes;
    const char* shown;
  } kCases[] = {
      {936, "a\xC4\xE3\xBA\xC3", "a\xE4\xBD\xA0\xE5\xA5\xBD"},                  // GBK: two double-byte characters
      {936, "\xC4\xE3\xC4", "\xE4\xBD\xA0<C4>"},                                // a lead byte without its trail
      {1252, "\xE9\x80", "\xC3\xA9\xE2\x82\xAC"},                               // Western: e acute, the euro sign
      {65001, "\xE4\xBD\xA0\xF0\x9F\x8E\xB5", "\xE4\xBD\xA0\xF0\x9F\x8E\xB5"},  // UTF-8, one outside the BMP
      {65001, "\xE4\xBD", "<E4><BD>"},                                          // a cut UTF-8 sequence
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.bytes);
    EXPECT_EQ(Walk(vqctl::CodePageText(c.codePage), c.bytes), c.shown);
  }
}

TEST(CodePageTextTest, UsableCodePages) {
  EXPECT_TRUE(vqctl::IsUsableCodePage(0));  // the ANSI code page
  EXPECT_TRUE(vqctl::IsUsableCodePage(936));
  EXPECT_FALSE(vqctl::IsUsableCodePage(1));
  EXPECT_NE(vqctl::CodePageText(0).CodePage(), 0u);
}

}  // namespace
