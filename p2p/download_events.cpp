#include "download_events.h"

#include <cstring>

void WriteSign(MessageWriter& writer, const Sign& sign) {
  writer.Reserve(sizeof(Sign));
  // The reserved bytes may sit at any offset, so the assignment goes to an
  // aligned Sign and its image is copied into place.
  Sign image;
  image = sign;
  std::memcpy(writer.Cursor(), &image, sizeof(Sign));
  writer.Advance(sizeof(Sign));
}
