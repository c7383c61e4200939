/*
 * Checks how a crash time, version, user id and program name become a dump path, how that path is
 * shortened to a length limit, and what the uploader is later given from it. Crash and hang dumps
 * take the same pieces, so most cases share one fixed time and one worked example, and compare
 * whole strings. The uploader cases start from a finished path and cut it from the end, so a
 * change to the name's tail also changes the argument and command line expected here.
 */
#include "crash_naming.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crash::DumpNamePieces;
using crash::FormatDumpPath;

// Single-digit fields make missing padding show: the stamp is 20240305070809010, with two digits
// for month to second and three for the last field.
const crash::CrashTime kMarchFifth = {2024, 3, 5, 7, 8, 9, 10};

// Other tests depend on its exact lengths: the directory and its backslash take 7 characters,
// which substr(7) strips, and the whole crash path is 45.
DumpNamePieces WorkedExample() { return DumpNamePieces{"C:\\App", kMarchFifth, "1.2.3", "42", "svc", ".exe"}; }

// Copies each char into one code unit, which is right only for ASCII; a two-byte character would
// become two wrong units.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Separators stay when their fields are empty, so an empty version and user id leave three
// underscores in a row. Year 987 is padded to 0987 and a last field of 7 to 007.
TEST(DumpPathTest, FollowsTheNamingFormat) {
  static const struct {
    const char* what;
    DumpNamePieces pieces;
    const char* expected;
  } kCases[] = {
      {"worked example", WorkedExample(), "C:\\App\\20240305070809010_1.2.3_42_svc.exe.dmp"},
      {"empty version and user id",
       {"C:\\App", kMarchFifth, "", "", "svc", ".exe"},
       "C:\\App\\20240305070809010___svc.exe.dmp"},
      {"every field padded",
       {"D:", {987, 12, 31, 23, 59, 58, 7}, "v", "u", "a", ".b"},
       "D:\\09871231235958007_v_u_a.b.dmp"},
      {"executable without extension",
       {"C:\\App", kMarchFifth, "1", "2", "svc", ""},
       "C:\\App\\20240305070809010_1_2_svc.dmp"},
      {"empty directory names the drive root",
       {"", kMarchFifth, "1", "2", "svc", ".exe"},
       "\\20240305070809010_1_2_svc.exe.dmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatDumpPath(c.pieces), c.expected);
  }
}

// A directory that leaves `room` bytes for everything after "<dir>\".
DumpNamePieces WithRoomForName(std::size_t room, const std::string& version, const std::string& userId,
                               const std::string& baseName, const std::string& extension) {
  // The 1 is the backslash after the directory. The result must be at least 3, the length of the
  // "C:\" prefix, or the subtraction below wraps around.
  const std::size_t directoryLength = crash::kMaxDumpPathLength - 1 - room;
  return DumpNamePieces{
      "C:\\" + std::string(directoryLength - 3, 'd'), kMarchFifth, version, userId, baseName, extension};
}

// Each room is the exact length of the expected name. At 35, the 17-digit stamp, "_", "svc",
// ".exe" and ".dmp" use 29, so "1.2.3_42_" is cut to its first 6 characters, "1.2.3_". At 60 the
// same sum leaves 31 for the long version.
TEST(DumpPathTest, ShortensTheNameAfterTheTimeStampToFit) {
  const std::string stamp = "20240305070809010";
  static const struct {
    const char* what;
    std::size_t room;  // bytes left after "<dir>\"
    std::string version;
    std::string userId;
    std::string baseName;
    std::string extension;
    std::string expectedName;
  } kCases[] = {
      {"exactly fits", 38, "1.2.3", "42", "svc", ".exe", stamp + "_1.2.3_42_svc.exe.dmp"},
      {"version and user id give way first", 35, "1.2.3", "42", "svc", ".exe", stamp + "_1.2.3_svc.exe.dmp"},
      {"then the base name", 27, "1.2.3", "42", "service", ".exe", stamp + "_s.exe.dmp"},
      {"then the extension", 23, "1.2.3", "42", "service", ".exe", stamp + "_..dmp"},
      {"the underscore last", 21, "1.2.3", "42", "service", ".exe", stamp + ".dmp"},
      {"long version and user id", 60, std::string(300, 'v'), std::string(300, 'u'), "svc", ".exe",
       stamp + "_" + std::string(31, 'v') + "svc.exe.dmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const DumpNamePieces pieces = WithRoomForName(c.room, c.version, c.userId, c.baseName, c.extension);
    const std::string path = FormatDumpPath(pieces);
    EXPECT_LE(path.size(), crash::kMaxDumpPathLength);
    EXPECT_EQ(path, pieces.directory + "\\" + c.expectedName);
  }
}

// The shortest crash name is the stamp and ".dmp", 17 + 4 = 21 bytes, so 20 is the first room that
// yields no path.
TEST(DumpPathTest, IsEmptyWhenNotEvenTheTimeStampFits) {
  const DumpNamePieces pieces = WithRoomForName(20, "1", "2", "svc", ".exe");
  EXPECT_EQ(FormatDumpPath(pieces), "");
}

// True for both halves of the characters used below, so the byte value alone cannot tell a first
// half from a second; that depends on its position in the text.
bool IsHighByte(unsigned char byte) { return byte >= 0x80; }

TEST(DumpPathTest, NeverCutsATwoByteCharacterInHalf) {
  // The "<version>_<user id>_" piece is "_" and three two-byte characters
  // and "_"; the room leaves it 4 bytes, which would end in the first half
  // of the second character.
  const std::string twoByteUser = "\xD6\xD0\xCE\xC4\xD7\xD6";
  // 33 less 17 for the stamp, 1 for the underscore and 11 for "svc.exe.dmp" leaves 4. Only 3 are
  // used, since the lone first half is dropped, and the path ends one byte under the limit.
  const DumpNamePieces pieces = WithRoomForName(33, "", twoByteUser, "svc", ".exe");
  const std::string path = FormatDumpPath(pieces, IsHighByte);
  EXPECT_EQ(path, pieces.directory + "\\20240305070809010__\xD6\xD0svc.exe.dmp");
}

// A hang dump: "hang_" before the base name, no extension; shortened like a
// crash dump's name with "hang_" kept; never found by the uploader's search
// for a crash dump's argument.
TEST(HangDumpPathTest, MarksTheNameAndKeepsTheMarkWhenShortened) {
  const std::string stamp = "20240305070809010";
  // With the mark, the shortest name is stamp, "_hang_" and ".dmp", 17 + 6 + 4 = 27. At 26 there
  // is no path at all, although a bare stamp and ".dmp" would fit: without its mark the file would
  // pass for a crash dump.
  static const struct {
    const char* what;
    std::size_t room;          // bytes left after "<dir>\"
    std::string expectedName;  // empty: no path
  } kCases[] = {
      {"fits", 60, stamp + "_1.2.3_42_hang_svc.dmp"},
      {"version and user id give way first", 34, stamp + "_1.2.hang_svc.dmp"},
      {"then the base name", 28, stamp + "_hang_s.dmp"},
      {"the mark and the underscore stay", 27, stamp + "_hang_.dmp"},
      {"not even the mark fits", 26, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const DumpNamePieces pieces = WithRoomForName(c.room, "1.2.3", "42", "svc", ".exe");
    const std::string path = crash::FormatHangDumpPath(pieces);
    EXPECT_EQ(path, c.expectedName.empty() ? "" : pieces.directory + "\\" + c.expectedName);
    EXPECT_LE(path.size(), crash::kMaxDumpPathLength);
  }

  // The uploader looks for "*<argument>*.dmp": a hang dump of the same moment
  // does not hold the argument, even when version and user id fill it.
  for (const DumpNamePieces& pieces :
       {WorkedExample(), DumpNamePieces{"C:\\App", kMarchFifth, "10.20.30.40", "1234567890", "svc", ".exe"}}) {
    // This variable shares its name with the namespace, but lookup before "::" ignores variables,
    // so crash::FormatHangDumpPath below still compiles.
    const std::string crash = FormatDumpPath(pieces);
    const std::string argument = crash.substr(crash.size() - 33, 25);
    EXPECT_EQ(crash::FormatHangDumpPath(pieces).find(argument), std::string::npos) << argument;
  }
}

// Age comes from the stamp in the name: hang1 and hang2 differ only in its last digit. The removed
// names are expected newest first, whatever order the input has.
TEST(HangDumpPathTest, OnlyTheOldestHangDumpsAreRemoved) {
  const std::string hang1 = "20240305070809010_1_2_hang_svc.dmp";
  const std::string hang2 = "20240305070809011__hang_svc.dmp";
  const std::string hang3 = "20250101000000000_1_2_hang_svc.dmp";
  const std::string hang4 = "20260101000000000_1_2_hang_svc.dmp";
  const std::vector<std::string> others = {
      "20240305070809010_1_2_svc.exe.dmp",     // a crash dump
      "20240305070809010_1_hang_svc.exe.dmp",  // a crash dump of user "hang"
      "20240305070809010_1_2_hang_other.dmp",  // another program's
      "2024030507080901x_1_2_hang_svc.dmp",    // no time stamp
      "notes.txt",
  };
  static const struct {
    const char* what;
    std::size_t keep;
    std::vector<std::string> removed;
  } kCases[] = {
      {"keep 3", 3, {hang1}},
      {"keep 1", 1, {hang3, hang2, hang1}},
      {"keep 4", 4, {}},
  };
  // Shuffled, with the foreign names mixed in. If even one of those counted as a hang dump, "keep
  // 4" would have something to remove.
  std::vector<std::string> names = {hang2,     others[0], hang4,     others[1], hang1,
                                    others[2], hang3,     others[3], others[4]};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crash::HangDumpsToRemove(names, "svc", c.keep), c.removed);
  }
  EXPECT_TRUE(crash::IsHangDumpName(crash::FormatHangDumpPath(WorkedExample()).substr(7), "svc"));
  EXPECT_FALSE(crash::IsHangDumpName(FormatDumpPath(WorkedExample()).substr(7), "svc"));
}

TEST(UploaderTest, WorkedExampleGivesArgumentAndCommandLine) {
  const std::u16string path = Widen(FormatDumpPath(WorkedExample()));
  // The argument starts at 45 - 33 = 12, inside the stamp, which is why it begins with "305" and
  // has lost the leading "20240".
  ASSERT_EQ(path.size(), 45u);
  ASSERT_TRUE(crash::ShouldStartUploader(path));
  EXPECT_EQ(crash::UploaderArgument(path), u"305070809010_1.2.3_42_svc");
  EXPECT_EQ(crash::UploaderCommandLine(crash::UploaderArgument(path)),
            u"FaultSender.exe 305070809010_1.2.3_42_svc /hideui /logname SVCRASH /logarg1 VQSERVICE");
}

// 25 + 8 = 33 units would just hold an argument and the tail, yet a path that short is refused and
// gives an empty argument; at least one unit must come before it.
TEST(UploaderTest, ArgumentIsCutInCodeUnitsFromTheEnd) {
  // 34 code units: "A" followed by 25 argument code units and the final 8.
  const std::u16string thirtyFour = u"A" + std::u16string(u"bcdefghijklmnopqrstuvwxyz") + u".exe.dmp";
  static const struct {
    const char* what;
    std::u16string path;
    bool starts;
    std::u16string argument;
  } kCases[] = {
      {"empty (failed conversion)", u"", false, u""},
      {"33 code units", thirtyFour.substr(1), false, u""},
      {"34 code units", thirtyFour, true, u"bcdefghijklmnopqrstuvwxyz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crash::ShouldStartUploader(c.path), c.starts);
    EXPECT_EQ(crash::UploaderArgument(c.path), c.argument);
  }
}

}  // namespace
