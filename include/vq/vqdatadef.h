// VqDataDef.dll: shared data definitions. A Sign identifies a download
// resource: two 32-bit words, carried in payloads as its 8-byte image.
#pragma once

#include <cstdint>

#include "vq/basic_types.h"

#if defined(_WIN32) && !defined(VQ_STATIC_DATADEF)
#if defined(VQDATADEF_BUILD)
#define VQDATADEF_API VQ_DLLEXPORT
#else
#define VQDATADEF_API VQ_DLLIMPORT
#endif
#else
#define VQDATADEF_API
#endif

// The two members come from the library; the rest is inline, so that
// kSignUnset is an ordinary constant in every module (a constant of an
// imported class would have to be imported, and has no address there).
class Sign {
 public:
  // A default Sign names no resource: both words are kSignUnset.
  VQDATADEF_API Sign();
  // Copies all 8 bytes and nothing else.
  VQDATADEF_API Sign& operator=(const Sign& other);
  Sign(const Sign& other) = default;

  static constexpr uint32_t kSignUnset = 0xFFFFFFFFu;
  uint32_t first;
  uint32_t second;
};
static_assert(sizeof(Sign) == 8, "a Sign is 8 bytes");
