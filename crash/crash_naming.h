// Names and command lines made at crash time: the dump file's path and the
// crash uploader's argument and command line. Plain text work with no
// platform calls, so that it is tested natively.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace crash {

// The local time of the crash, as the system's calendar fields.
struct CrashTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int milliseconds;
};

// What a dump file is named after.
struct DumpNamePieces {
  std::string directory;  // without a trailing backslash
  CrashTime time;
  std::string version;    // client version, may be empty
  std::string userId;     // may be empty
  std::string baseName;   // executable's file name without its extension
  std::string extension;  // executable's extension with its leading dot
};

// The longest path the narrow file functions accept: MAX_PATH less the terminator.
constexpr std::size_t kMaxDumpPathLength = 259;

// Tells whether a byte begins a two-byte character in the narrow code page of
// the pieces, so that a shortened piece never ends in half a character.
using LeadBytePredicate = bool (*)(unsigned char);

// "<directory>\<yyyymmddhhmmssmmm>_<version>_<user id>_<base name><extension>.dmp".
// A path longer than kMaxDumpPathLength keeps its directory, its time stamp
// and ".dmp"; the pieces between are shortened, each keeping its beginning,
// in this order until the path fits: the "<version>_<user id>_" text, the
// base name, the extension, the underscore after the time stamp. Returns an
// empty string when not even "<directory>\<time stamp>.dmp" fits.
std::string FormatDumpPath(const DumpNamePieces& pieces, LeadBytePredicate isLeadByte = nullptr);

// The dump a hang leaves, written while the service runs on:
// "<directory>\<yyyymmddhhmmssmmm>_<version>_<user id>_hang_<base name>.dmp".
// "hang_" stands inside the 25 characters before the executable's
// extension, and the extension is left out, so that neither the uploader's
// search for "*<argument>*.dmp" nor a look-up of "*_<base name><extension>.dmp"
// ever takes a hang dump for a crash dump. Shortened as FormatDumpPath
// shortens, "hang_" never giving way; empty when not even
// "<directory>\<time stamp>_hang_.dmp" fits.
std::string FormatHangDumpPath(const DumpNamePieces& pieces, LeadBytePredicate isLeadByte = nullptr);

// Whether a file name (no folder) is one FormatHangDumpPath makes for an
// executable of that base name, unshortened. A crash dump never is one, not
// even when its user id is "hang": it ends in "<extension>.dmp".
bool IsHangDumpName(const std::string& name, const std::string& baseName);

// Of the file names given, the hang dumps (IsHangDumpName) beyond the `keep`
// newest by their time stamp: the ones to delete. Other names are never in it.
std::vector<std::string> HangDumpsToRemove(const std::vector<std::string>& names, const std::string& baseName,
                                           std::size_t keep);

// A UTF-16 dump path of this many code units or fewer starts no uploader.
constexpr std::size_t kShortestUploaderPath = 33;
// Code units at the end of the path that the argument leaves out: with the
// usual ".exe", the executable's extension and ".dmp".
constexpr std::size_t kArgumentTailCut = 8;

bool ShouldStartUploader(const std::u16string& widePath);

// The 25 code units that begin 33 code units before the end of the path.
// Empty when ShouldStartUploader is false.
std::u16string UploaderArgument(const std::u16string& widePath);

// "FaultSender.exe <argument> /hideui /logname SVCRASH /logarg1 VQSERVICE".
std::u16string UploaderCommandLine(const std::u16string& argument);

}  // namespace crash
