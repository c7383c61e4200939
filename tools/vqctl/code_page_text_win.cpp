/*
 * Cuts text in a Windows code page into single characters and turns each into UTF-8. The
 * constructor settles the code page and tests once whether it accepts strict conversion, and Next
 * relies on both.
 */
#include "code_page_text_win.h"

#include <windows.h>

namespace vqctl {
namespace {

// Some code pages (the ISO-2022 and UTF-7 families) take no
// MB_ERR_INVALID_CHARS; they are read without it.
bool TakesInvalidCharsFlag(UINT codePage) {
  const char probe = 'a';
  wchar_t out = 0;
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &probe, 1, &out, 1) == 1 ||
         GetLastError() != ERROR_INVALID_FLAGS;
}

bool IsSurrogatePair(const wchar_t* wide) {
  return wide[0] >= 0xD800 && wide[0] <= 0xDBFF && wide[1] >= 0xDC00 && wide[1] <= 0xDFFF;
}

}  // namespace

CodePageText::CodePageText(uint32_t codePage)
    : codePage_(codePage ? codePage : GetACP()), checked_(TakesInvalidCharsFlag(codePage_)) {}

size_t CodePageText::Next(const char* bytes, size_t length, std::string* utf8) const {
  const DWORD flags = checked_ ? MB_ERR_INVALID_CHARS : 0;
  // Grows the run a byte at a time so that the shortest one wins. In code page 65001 the bytes E2
  // 82 AC fail at one and two bytes and give U+20AC at three, so 3 is returned; 0 means no run
  // fitted.
  for (size_t used = 1; used <= length && used <= 4; ++used) {
    wchar_t wide[4] = {};
    const int count = MultiByteToWideChar(codePage_, flags, bytes, static_cast<int>(used), wide, 4);
    if (count != 1 && !(count == 2 && IsSurrogatePair(wide))) continue;
    char out[8];
    const int written = WideCharToMultiByte(CP_UTF8, 0, wide, count, out, sizeof out, nullptr, nullptr);
    if (written <= 0) return 0;
    utf8->assign(out, static_cast<size_t>(written));
    return used;
  }
  return 0;
}

bool IsUsableCodePage(uint32_t codePage) { return codePage == 0 || IsValidCodePage(codePage); }

}  // namespace vqctl
