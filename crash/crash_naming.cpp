#include "crash_naming.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace crash {

namespace {

std::string TimeStamp(const CrashTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.milliseconds);
  return text;
}

// The longest beginning of text of at most limit bytes that does not split a
// two-byte character.
std::string Beginning(const std::string& text, std::size_t limit, LeadBytePredicate isLeadByte) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t step = 1;
    if (isLeadByte && isLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size()) step = 2;
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace

namespace {

// The path of "<head><middle pieces><tail>", the pieces between the time
// stamp and ".dmp" giving way as FormatDumpPath describes; `fixed` stands
// before the base name and never gives way.
std::string FormatPath(const DumpNamePieces& pieces, const std::string& fixed, const std::string& extension,
                       LeadBytePredicate isLeadByte) {
  const std::string head = pieces.directory + "\\" + TimeStamp(pieces.time);
  const std::string tail = ".dmp";
  if (head.size() + tail.size() + fixed.size() + (fixed.empty() ? 0 : 1) > kMaxDumpPathLength) return std::string();

  // Between the time stamp and ".dmp", in the order in which they give way.
  std::string middle[5] = {
      "_", pieces.version + "_" + pieces.userId + "_", fixed, pieces.baseName, extension,
  };
  // With a fixed piece the underscore after the time stamp stays as well.
  const int giveWayOrder[4] = {1, 3, 4, 0};
  const int giveWayCount = fixed.empty() ? 4 : 3;

  std::size_t length = head.size() + tail.size();
  for (const std::string& piece : middle) length += piece.size();
  for (int i = 0; i < giveWayCount; ++i) {
    if (length <= kMaxDumpPathLength) break;
    const std::size_t excess = length - kMaxDumpPathLength;
    std::string& piece = middle[giveWayOrder[i]];
    const std::size_t keep = piece.size() > excess ? piece.size() - excess : 0;
    length -= piece.size();
    piece = Beginning(piece, keep, isLeadByte);
    length += piece.size();
  }
  return head + middle[0] + middle[1] + middle[2] + middle[3] + middle[4] + tail;
}

constexpr char kHangMark[] = "hang_";
constexpr std::size_t kStampLength = 17;

}  // namespace

std::string FormatDumpPath(const DumpNamePieces& pieces, LeadBytePredicate isLeadByte) {
  return FormatPath(pieces, std::string(), pieces.extension, isLeadByte);
}

std::string FormatHangDumpPath(const DumpNamePieces& pieces, LeadBytePredicate isLeadByte) {
  return FormatPath(pieces, kHangMark, std::string(), isLeadByte);
}

bool IsHangDumpName(const std::string& name, const std::string& baseName) {
  const std::string tail = std::string("_") + kHangMark + baseName + ".dmp";
  if (name.size() < kStampLength + tail.size()) return false;
  for (std::size_t i = 0; i < kStampLength; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name[kStampLength] == '_' && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> HangDumpsToRemove(const std::vector<std::string>& names, const std::string& baseName,
                                           std::size_t keep) {
  std::vector<std::string> hangDumps;
  for (const std::string& name : names)
    if (IsHangDumpName(name, baseName)) hangDumps.push_back(name);
  // Newest first: the time stamp leads the name and has a fixed width.
  std::sort(hangDumps.begin(), hangDumps.end(), [](const std::string& a, const std::string& b) {
    return a.compare(0, kStampLength, b, 0, kStampLength) > 0;
  });
  if (hangDumps.size() <= keep) return std::vector<std::string>();
  return std::vector<std::string>(hangDumps.begin() + static_cast<std::ptrdiff_t>(keep), hangDumps.end());
}

bool ShouldStartUploader(const std::u16string& widePath) { return widePath.size() > kShortestUploaderPath; }

std::u16string UploaderArgument(const std::u16string& widePath) {
  if (!ShouldStartUploader(widePath)) return std::u16string();
  return widePath.substr(widePath.size() - kShortestUploaderPath, kShortestUploaderPath - kArgumentTailCut);
}

std::u16string UploaderCommandLine(const std::u16string& argument) {
  return u"FaultSender.exe " + argument + u" /hideui /logname SVCRASH /logarg1 VQSERVICE";
}

}  // namespace crash
