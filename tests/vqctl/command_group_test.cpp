// vqctl's portable helpers: argument parsing, the hex and event lines it
// prints, and the command-group registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_group.h"
#include "message_payload.h"
#include "options.h"

namespace {

// Exercises the helpers that turn command-line text into numbers and bytes, the printers that turn
// payloads into lines, and the lookup of command groups by name. The parsers report success
// through their return value and write through a pointer, so the tests seed that output first to
// see what a call did to it. The two groups below share this run function, which is looked up and
// compared but not called.
int RunTestGroup(const std::vector<std::string>& args, vqctl::Connection&) { return static_cast<int>(args.size()); }
// Registration happens when these namespace-scope objects are constructed, before the tests run,
// so FindGroup needs no setup call.
const vqctl::GroupRegistration kTestGroup({"testgroup", "testgroup ...   a group of this test", RunTestGroup});
const vqctl::GroupRegistration kOtherGroup({"quiet", "quiet   another group", RunTestGroup});

TEST(VqctlParsing, HexPayloads) {
  static const struct {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"", true, {}},
      {"01", true, {0x01}},
      {"0102", true, {0x01, 0x02}},
      {"01 00 00 00", true, {0x01, 0, 0, 0}},
      {"aB:Cd-ef", true, {0xAB, 0xCD, 0xEF}},
      {"1", false, {}},
      {"0g", false, {}},
      {"1 02", false, {}},
      {"010", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The seed byte shows that a successful parse replaces the contents instead of appending: for
    // "" the 0x55 must be gone. After a failure the contents are not checked.
    std::vector<uint8_t> bytes{0x55};
    EXPECT_EQ(vq::ParseHexText(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

// Both limits are inclusive: 5 passes in 0..5 and 6 fails. The sign comes before the hex prefix,
// so "-0x10" is -16, and a number too long for 64 bits must be refused, not wrapped into range.
TEST(VqctlParsing, NumbersWithinRanges) {
  static const struct {
    const char* text;
    int64_t min, max;
    bool ok;
    int64_t value;
  } kCases[] = {
      {"-1", vqctl::kInt32Min, vqctl::kInt32Max, true, -1},
      {"-2147483648", vqctl::kInt32Min, vqctl::kInt32Max, true, vqctl::kInt32Min},
      {"-2147483649", vqctl::kInt32Min, vqctl::kInt32Max, false, 0},
      {"2147483648", vqctl::kInt32Min, vqctl::kInt32Max, false, 0},
      {"-0x10", -100, 100, true, -16},
      {"5", 0, 5, true, 5},
      {"6", 0, 5, false, 0},
      {"99999999999999999999999", 0, vqctl::kUInt32Max, false, 0},
      {"-", -5, 5, false, 0},
      {"0x0x1", 0, 5, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int64_t value = 12345;
    EXPECT_EQ(vqctl::ParseNumber(c.text, c.min, c.max, &value), c.ok);
    // A failed parse must leave the output at its seed of 12345, so a caller's default survives.
    // The value 0 in the failing rows is not used.
    EXPECT_EQ(value, c.ok ? c.value : 12345);
  }
}

TEST(VqctlParsing, Numbers) {
  static const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } kCases[] = {
      {"0", true, 0},
      {"8", true, 8},
      {"010", true, 10},  // decimal, not octal
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"4294967295", true, 0xFFFFFFFFu},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"4294967296", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"0x", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t value = 12345;
    EXPECT_EQ(vqctl::ParseUInt32(c.text, &value), c.ok);
    // Unlike the ranged test above, this one does not check the output after a failure.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(VqctlOutput, PayloadsAndEventLines) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 0x61, 0x62, 0};
  EXPECT_EQ(vqctl::HexBytes(payload), "01 02 03 04 61 62 00");
  EXPECT_EQ(vqctl::HexBytes(nullptr, 0), "");

  // In the "cut short" case two bytes remain where value needs four, so value prints as 0, the
  // line names the field it ends at and counts the 2 bytes left over. Type 77 has enough bytes for
  // a code but still prints "code=none", since the type decides whether there is one.
  static const struct {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> payload;
    const char* line;
  } kCases[] = {
      {"decoded", 2, {6, 0, 0, 0, 5, 0, 0, 0}, "event type=2 code=6 event6 value=5 hex=06 00 00 00 05 00 00 00"},
      {"cut short",
       2,
       {6, 0, 0, 0, 9, 9},
       "event type=2 code=6 event6 value=0 [ends at value] [+2 bytes] hex=06 00 00 00 09 09"},
      {"no fields", 2, {21, 0, 0, 0}, "event type=2 code=21 event21 hex=15 00 00 00"},
      {"unknown code", 1, {0xFF, 0xFF, 0xFF, 0xFF}, "event type=1 code=4294967295 hex=FF FF FF FF"},
      {"shorter than a code", 2, {1, 2}, "event type=2 code=none hex=01 02"},
      {"a type without codes", 77, {6, 0, 0, 0}, "event type=77 code=none hex=06 00 00 00"},
      {"empty", 5, {}, "event type=5 code=none hex="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vqctl::FormatEvent(c.type, c.payload.data(), static_cast<uint32_t>(c.payload.size())), c.line);
  }
}

TEST(VqctlGroups, RegisteredGroupsAreFoundByName) {
  const vqctl::CommandGroup* group = vqctl::FindGroup("testgroup");
  // Stops the test here on null, because the next line dereferences the group.
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->run, &RunTestGroup);
  EXPECT_NE(vqctl::FindGroup("quiet"), nullptr);
  // A name one letter short must not match: lookup is by the whole name, not by prefix.
  EXPECT_EQ(vqctl::FindGroup("testgrou"), nullptr);
}

}  // namespace
