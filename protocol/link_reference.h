// The part of the protocol reference that describes the link itself, as the
// call-center library carries it: channel, endpoints, the pipe's name, the
// frame, reply time-outs, the statuses of a send, the limits and the routing
// rule for several clients. The values come from the constants of
// vq/callcenter.h, vq/service_protocol.h and standins/relayhub; the library's
// own words (the routing rule, who may connect, the statuses, the comment of
// each limit) are taken from the text of relayhub.h, so that the reference
// follows the header when either changes.
#pragma once

#include <string>
#include <vector>

namespace vq::protocol {

// Text as Markdown code, and text made safe for a table cell ('|' escaped):
// the whole reference writes them so.
std::string MarkdownCode(const std::string& text);
std::string MarkdownCell(const std::string& text);

// One `constexpr` of a header: its name, its type and expression as written,
// and the comment lines right above it (joined, without the slashes), or the
// comment that ends its own line. `grouped`: it follows another constexpr
// line directly, so a comment above that one speaks for it too.
struct HeaderConstant {
  std::string name;
  std::string type;
  std::string expression;
  std::string about;
  bool grouped = false;
};
std::vector<HeaderConstant> HeaderConstants(const std::string& headerText);

// The text of the section of a header's leading comment whose title line
// ("// Title", at the comment's left margin) begins with `titlePrefix`: its
// lines up to the next title, less the comment's three-space indent and the
// blank lines at its end; empty when there is no such section.
std::string HeaderSection(const std::string& headerText, const std::string& titlePrefix);

// The status lines of a section like "Statuses of Send": each line that
// begins with a value ("0", "0x80070057") and the lines indented below it,
// as the value and its text joined into one line.
struct StatusText {
  unsigned long value;
  std::string text;
};
std::vector<StatusText> StatusTexts(const std::string& sectionText);

// The Markdown section "The link", from the constants and relayhub.h's text.
std::string LinkReference(const std::string& relayhubHeaderText);

}  // namespace vq::protocol
