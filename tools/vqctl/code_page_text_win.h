// Payload texts read in a Windows code page: the conversion behind vqctl's
// output of decoded strings (the protocol formatters stay portable and take
// it as a TextDecoder).
#pragma once

#include <cstdint>
#include <string>

#include "protocol.h"

namespace vqctl {

class CodePageText : public vq::protocol::TextDecoder {
 public:
  // 0: the ANSI code page of this process (GetACP).
  explicit CodePageText(uint32_t codePage);
  // One character: the shortest run of at most four bytes that the code page
  // turns into one UTF-16 character (or a surrogate pair), as UTF-8.
  size_t Next(const char* bytes, size_t length, std::string* utf8) const override;
  uint32_t CodePage() const { return codePage_; }

 private:
  uint32_t codePage_;
  bool checked_;  // the code page reports bytes that form no character
};

// True when the system can convert from the code page.
bool IsUsableCodePage(uint32_t codePage);

}  // namespace vqctl
