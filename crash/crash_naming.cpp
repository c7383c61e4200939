#include "crash_naming.h"

#include <cstdio>

namespace crash {

namespace {

std::string TimeStamp(const CrashTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.milliseconds);
  return text;
}

// The longest beginning of text of at most limit bytes that does not split a
// two-byte character.
std::string Beginning(const std::string& text, std::size_t limit, LeadBytePredicate isLeadByte) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t step = 1;
    if (isLeadByte && isLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size())
      step = 2;
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace

std::string FormatDumpPath(const DumpNamePieces& pieces, LeadBytePredicate isLeadByte) {
  const std::string head = pieces.directory + "\\" + TimeStamp(pieces.time);
  const std::string tail = ".dmp";
  if (head.size() + tail.size() > kMaxDumpPathLength) return std::string();

  // Between the time stamp and ".dmp", in the order in which they give way.
  std::string middle[4] = {
      "_",
      pieces.version + "_" + pieces.userId + "_",
      pieces.baseName,
      pieces.extension,
  };
  const int giveWayOrder[4] = {1, 2, 3, 0};

  std::size_t length = head.size() + tail.size();
  for (const std::string& piece : middle) length += piece.size();
  for (int index : giveWayOrder) {
    if (length <= kMaxDumpPathLength) break;
    const std::size_t excess = length - kMaxDumpPathLength;
    std::string& piece = middle[index];
    const std::size_t keep = piece.size() > excess ? piece.size() - excess : 0;
    length -= piece.size();
    piece = Beginning(piece, keep, isLeadByte);
    length += piece.size();
  }
  return head + middle[0] + middle[1] + middle[2] + middle[3] + tail;
}

bool ShouldStartUploader(const std::u16string& widePath) {
  return widePath.size() > kShortestUploaderPath;
}

std::u16string UploaderArgument(const std::u16string& widePath) {
  if (!ShouldStartUploader(widePath)) return std::u16string();
  return widePath.substr(widePath.size() - kShortestUploaderPath,
                         kShortestUploaderPath - kArgumentTailCut);
}

std::u16string UploaderCommandLine(const std::u16string& argument) {
  return u"FaultSender.exe " + argument + u" /hideui /logname SVCRASH /logarg1 VQSERVICE";
}

}  // namespace crash
