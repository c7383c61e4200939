/*
 * Formats a capture file's name from the start time, process id and sequence number.
 */
#include "capture_names.h"

#include <cstdio>

namespace capture {

std::string CaptureFileName(const LocalStamp& started, uint32_t processId, uint32_t sequence) {
  char name[96];
  // The casts make the arguments match %lu, whatever type uint32_t is.
  std::snprintf(name, sizeof name, "capture-%04u%02u%02u-%02u%02u%02u-%lu-%06lu.vqcap", started.year, started.month,
                started.day, started.hour, started.minute, started.second, static_cast<unsigned long>(processId),
                static_cast<unsigned long>(sequence));
  return name;
}

}  // namespace capture
