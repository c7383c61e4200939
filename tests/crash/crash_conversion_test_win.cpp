// The widening of the dump path and the uploader rule on the widened path,
// with the system's code-page conversion (under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "crash_filter_win.h"
#include "crash_naming.h"

namespace {

TEST(ConversionCodePageTest, IsGb18030WhereKnownAndNeverChanges) {
  CPINFO info;
  const UINT expected = GetCPInfo(54936, &info) || GetLastError() != ERROR_INVALID_PARAMETER ? 54936 : 936;
  EXPECT_EQ(GetConversionCodePage(), expected);
  EXPECT_EQ(GetConversionCodePage(), expected);
}

TEST(ToWideStringTest, DecodesInTheGivenCodePage) {
  static const struct {
    const char* what;
    const char* text;
    UINT codePage;
    std::wstring expected;
  } kCases[] = {
      {"plain text", "C:\\App\\x.dmp", 936, L"C:\\App\\x.dmp"},
      {"two bytes make one character", "C:\\\xD6\xD0\\x.dmp", 936, L"C:\\\u4E2D\\x.dmp"},
      // 936 where the system lacks GB18030, as Wine does; 54936 elsewhere.
      {"the same in the conversion code page", "C:\\\xD6\xD0\\x.dmp", GetConversionCodePage(), L"C:\\\u4E2D\\x.dmp"},
      {"empty text", "", 936, L""},
      {"unknown code page", "C:\\App", 4, L""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToWideString(c.text, c.codePage), c.expected);
  }
}

std::u16string AsUtf16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// The uploader's 33-code-unit rule counts the widened path: a character that
// takes two bytes in the narrow path counts once.
TEST(UploaderRuleTest, CountsCodeUnitsOfTheWidenedPath) {
  // "\xD6\xD0" is one character; the rest is one byte a character.
  const std::string twoByte = "C:\\\xD6\xD0\\";                // 6 bytes, 5 code units
  const std::string name29 = "0305070809010_1_2_svc.exe.dmp";  // 29 bytes
  static const struct {
    const char* what;
    std::string narrow;
    bool starts;
    std::u16string argument;
  } kCases[] = {
      {"34 bytes but 33 code units", twoByte + name29.substr(1), false, u""},
      {"35 bytes, 34 code units", twoByte + name29, true, u":\\\u4E2D\\0305070809010_1_2_svc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::u16string wide = AsUtf16(ToWideString(c.narrow.c_str(), GetConversionCodePage()));
    EXPECT_EQ(crash::ShouldStartUploader(wide), c.starts);
    EXPECT_EQ(crash::UploaderArgument(wide), c.argument);
  }
}

}  // namespace
