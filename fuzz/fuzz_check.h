// What the fuzz targets share: a check that stops the run with a message
// (an abort, so both libFuzzer and the replay driver keep the input), and a
// copy of the input in a heap block of exactly its size, so that a read one
// byte past the end is caught by the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vq/little_endian.h"

[[noreturn]] inline void FuzzCheckFailed(const char* file, int line, const char* condition, const char* detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, condition, detail);
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                            \
  do {                                                                           \
    if (!(condition)) FuzzCheckFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size) : bytes_(new uint8_t[size]), size_(static_cast<uint32_t>(size)) {
    if (size) std::memcpy(bytes_.get(), data, size);
  }
  uint8_t* Data() const { return bytes_.get(); }
  uint32_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_;
};
