// The text of a failed system call's log line.
#include <gtest/gtest.h>

#include "common/os_error.h"

namespace {

TEST(DescribeOsErrorTest, NamesTheCallTheObjectTheCodeAndTheSystemsTextOnOneLine) {
  static const struct {
    const char* name;
    // A null operation adds no text, so the line then starts with the space before "failed".
    const char* operation;
    // Null and empty give the same result: " on " is dropped along with the name, leaving
    // "SetTimer failed: error 1400".
    const char* object;
    // Printed in decimal for 65535 (0xFFFF) and in hexadecimal for 0xC0000005; the cases do not
    // pin where in between the form changes.
    uint32_t code;
    // Line breaks and spaces at the end are dropped, and a run of them inside shrinks to one
    // space. If nothing is left, as with " \r\n", the colon before the text goes too.
    const char* systemText;
    const char* expected;
  } kCases[] = {
      {"the system's text as it comes, with its line break", "CreateWindowEx", "vqcoreserviceclass2013", 1407,
       "Cannot find window class.\r\n",
       "CreateWindowEx failed on vqcoreserviceclass2013: error 1407: Cannot find window class."},
      {"no object", "SetTimer", nullptr, 1400, "Invalid window handle.\r\n",
       "SetTimer failed: error 1400: Invalid window handle."},
      {"empty object", "GetMessage", "", 6, "The handle is invalid.",
       "GetMessage failed: error 6: The handle is invalid."},
      {"no text for the code", "CreateFile", "C:\\d\\x.dmp", 12345, "",
       "CreateFile failed on C:\\d\\x.dmp: error 12345"},
      {"blank text", "CreateFile", "x", 5, " \r\n", "CreateFile failed on x: error 5"},
      {"line breaks inside become single spaces", "LoadLibraryEx", "AudioEngine.dll", 193,
       "%1 is not a valid\r\n  Win32 application.  \r\n\r\n",
       "LoadLibraryEx failed on AudioEngine.dll: error 193: %1 is not a valid Win32 application."},
      {"the largest error number in decimal", "Op", "o", 0xFFFF, "t", "Op failed on o: error 65535: t"},
      {"a status value in hexadecimal", "Op", "o", 0xC0000005u, "t", "Op failed on o: error 0xC0000005: t"},
      {"no operation", nullptr, "o", 1, "t", " failed on o: error 1: t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeOsError(c.operation, c.object, c.code, c.systemText), c.expected);
  }
}

}  // namespace
