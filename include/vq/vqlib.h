// VqLib.dll: the product's utility library.
#pragma once

#include <string>

#include "vq/basic_types.h"

#if defined(_WIN32)
#if defined(VQLIB_BUILD)
#define VQLIB_API VQ_DLLEXPORT
#else
#define VQLIB_API VQ_DLLIMPORT
#endif
#else
#define VQLIB_API
#endif

namespace VqLib {
namespace Process {
// Ends the other running instances of this process's executable (same image
// path, same session). Returns true when none is left running.
VQLIB_API bool KillOtherInstance();
}  // namespace Process

namespace Dir {
enum Path_Type {
  // The directory the call-center library keeps its channels under.
  PATH_CALL_CENTER = 101,
};
VQLIB_API std::string GetVqPath(Path_Type type);
}  // namespace Dir

namespace UserId {
VQLIB_API std::string GetUserID();
}  // namespace UserId
}  // namespace VqLib
