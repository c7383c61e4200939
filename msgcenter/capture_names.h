// The names of a capture's files:
//   capture-<yyyymmdd-hhmmss>-<pid>-<nnnnnn>.vqcap
// The time is the local time the capture started (the first file), the
// same in every file of one capture; nnnnnn counts the capture's files from
// 000001. The files of one capture therefore sort by name in the order they
// were written, however fast they follow each other and whatever the clock
// does meanwhile, and a name once tried is never tried again.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

struct LocalStamp {
  unsigned year, month, day, hour, minute, second;
};

// The file name (no folder) of the capture's file number `sequence`.
std::string CaptureFileName(const LocalStamp& started, uint32_t processId, uint32_t sequence);

}  // namespace capture
