// The text of one log line for a failed system call: what was attempted, on
// which object, the error code and the system's text for it. Portable, so
// that the line's form is tested natively; os_error_win.h writes it.
#pragma once

#include <cstdint>
#include <string>

// "<operation> failed on <object>: error <code>: <text>", for example
//   CreateWindowEx failed on vqcoreserviceclass2013: error 1407: Cannot find window class.
// The object part is left out when object is null or empty, the text part
// when the system has none. Codes up to 0xFFFF (the system's error numbers)
// are given in decimal, larger ones (status values) in hexadecimal. The
// system's text loses its trailing blanks and line breaks, and the line
// breaks within it become spaces, so that the result is one line.
std::string DescribeOsError(const char* operation, const char* object, uint32_t code, const std::string& systemText);
