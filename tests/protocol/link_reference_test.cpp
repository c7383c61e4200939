// The link's part of the protocol reference: the pipe's name follows the
// derivation the reference gives (worked out here on its own, not with the
// library's code), and the reading of relayhub.h's text takes its
// constants, sections and statuses as written, so that what the header
// gains shows up in the reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "link_reference.h"
#include "relay_rules.h"

namespace {

using namespace vq::protocol;

// The pipe's name as the reference words it.
std::string DescribedPipeName(const std::string& channel, const std::string& folder) {
  std::string shown;
  for (char c : channel) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    shown += kept ? c : '_';
  }
  std::string normal;
  for (char c : folder) normal += c == '/' ? '\\' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  while (!normal.empty() && normal.back() == '\\') normal.pop_back();
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : channel + '\n' + normal) hash = (hash ^ c) * 1099511628211ull;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return "\\\\.\\pipe\\vq-callcenter-" + shown + "-" + digits;
}

TEST(LinkReference, PipeNameFollowsTheDescribedDerivation) {
  static constexpr struct {
    const char* channel;
    const char* folder;
  } kCases[] = {
      {"vqtu", "C:\\Users\\me\\AppData\\Roaming\\Vq\\CallCenter"},
      {"vqtu", "c:/users/me/appdata/roaming/vq/callcenter//"},
      {"vqtu", ""},
      {"a\\b c", "D:\\"},
      {"Mixed.Case-1_x", "\\\\server\\Share\\X"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.channel) + " in " + c.folder);
    EXPECT_EQ(relayhub::PipeNameFor(c.channel, c.folder), DescribedPipeName(c.channel, c.folder));
  }
  // The reference's own example, worked out by hand from the same words.
  EXPECT_EQ(relayhub::PipeNameFor("vqtu", "C:\\Users\\me\\AppData\\Roaming\\Vq\\CallCenter"),
            "\\\\.\\pipe\\vq-callcenter-vqtu-62644487d11feff6");
}

// A header in the shape of relayhub.h.
constexpr char kHeader[] =
    "// lib.dll: a library.\n"
    "//\n"
    "// Who may connect\n"
    "//   Only the user.\n"
    "//     - indented\n"
    "//\n"
    "// Statuses of Send\n"
    "//   0                success\n"
    "//   0x80070057       bad arguments: one\n"
    "//                    and two\n"
    "//   0x800700E9       no peer\n"
    "//\n"
    "// Which client\n"
    "//   The last one.\n"
    "#pragma once\n"
    "// Not a section: the leading comment has ended.\n"
    "namespace x {\n"
    "constexpr uint32_t kPlain = 16u * 1024u;\n"
    "\n"
    "// Two lines of\n"
    "// comment above.\n"
    "constexpr uint64_t kAbove = 2ull * (kPlain + 20u);\n"
    "constexpr uint32_t kGrouped = 5;\n"
    "constexpr const char* kText = \"VQ_X\";  // its own line\n"
    "using ::kStatusClosed;\n"
    "constexpr uint32_t kAfterUsing = 7;\n"
    "}\n";

TEST(LinkReference, ReadsTheHeadersConstantsAsWritten) {
  const std::vector<HeaderConstant> constants = HeaderConstants(kHeader);
  static const struct {
    const char* name;
    const char* type;
    const char* expression;
    const char* about;
    bool grouped;
  } kExpected[] = {
      {"kPlain", "uint32_t", "16u * 1024u", "", false},
      {"kAbove", "uint64_t", "2ull * (kPlain + 20u)", "Two lines of comment above.", false},
      {"kGrouped", "uint32_t", "5", "", true},
      {"kText", "const char*", "\"VQ_X\"", "its own line", true},
      {"kAfterUsing", "uint32_t", "7", "", false},
  };
  ASSERT_EQ(constants.size(), std::size(kExpected));
  for (size_t i = 0; i < constants.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(constants[i].name, kExpected[i].name);
    EXPECT_EQ(constants[i].type, kExpected[i].type);
    EXPECT_EQ(constants[i].expression, kExpected[i].expression);
    EXPECT_EQ(constants[i].about, kExpected[i].about);
    EXPECT_EQ(constants[i].grouped, kExpected[i].grouped);
  }
}

TEST(LinkReference, TakesASectionOfTheLeadingComment) {
  static const struct {
    const char* title;
    const char* text;
  } kCases[] = {
      {"Who may connect", "Only the user.\n  - indented\n"},
      {"Which", "The last one.\n"},  // a title's beginning is enough; ends with the comment
      {"Not a section", ""},         // after the leading comment
      {"Missing", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(HeaderSection(kHeader, c.title), c.text);
  }
  const std::vector<StatusText> statuses = StatusTexts(HeaderSection(kHeader, "Statuses of Send"));
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].value, 0u);
  EXPECT_EQ(statuses[0].text, "success");
  EXPECT_EQ(statuses[1].value, 0x80070057u);
  EXPECT_EQ(statuses[1].text, "bad arguments: one and two");
  EXPECT_EQ(statuses[2].value, 0x800700E9u);
  EXPECT_EQ(statuses[2].text, "no peer");
}

TEST(LinkReference, ShowsWhatTheHeaderSays) {
  const std::string reference = LinkReference(kHeader);
  for (const char* part : {
           // a constant the generator does not know: its expression as written
           "| `kAbove` | `2ull * (kPlain + 20u)` | Two lines of comment above. |",
           "| `kGrouped` | `5` | as for `kAbove` |",
           // the statuses' words come from the header, others from callcenter.h
           "| 0x80070057 | `kStatusInvalidArgument` | bad arguments: one and two |",
           "| 0x8007006D | `kStatusPeerGone` | the peer went away before it replied |",
           // the sections, quoted
           "```text\nOnly the user.\n  - indented\n```",
           "```text\nThe last one.\n```",
       }) {
    EXPECT_NE(reference.find(part), std::string::npos) << part << "\nin:\n" << reference;
  }
}

}  // namespace
