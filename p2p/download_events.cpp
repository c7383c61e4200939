#include "download_events.h"

void WriteSign(MessageWriter& writer, const Sign& sign) {
  // Room for both words first, so that the Sign goes in whole or not at all.
  writer.Reserve(sizeof(Sign));
  // Copied with Sign's own assignment, then written word by word: the
  // payload's little-endian words, first word first, are the Sign's 8-byte
  // image, with no copy of an object's bytes that is defined only for
  // trivially copyable types.
  Sign copy;
  copy = sign;
  writer.WriteUInt32(copy.first);
  writer.WriteUInt32(copy.second);
}
