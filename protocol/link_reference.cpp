/*
 * Composes a Markdown text in memory: LinkReference hands one output stream to the section
 * functions, which append their parts in the order they are called. Numbers and names come from
 * constants compiled into the program, while the quoted prose and the table of limits are parsed
 * at run time out of the header text the caller passes in. HeaderSection, StatusTexts and
 * HeaderConstants do that parsing line by line, and the section functions join their results with
 * the compiled values. The frame kinds are found by asking the real decoder. A title or constant
 * that the text lacks raises no error: the matching quote comes out empty, or the row is absent.
 */
#include "link_reference.h"

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>

#include "relay_frame.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"
#include "vq/service_protocol.h"

namespace vq::protocol {
namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  // Blank text has no first character to start from, and substr would throw for npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Splits at newlines; a newline at the end adds no empty last line, so "a\r\nb\n" gives "a" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // With the carriage return gone, a header with CRLF line ends parses and quotes the same as
    // one with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Hex(uint64_t value) {
  char text[24];
  // Pads to at least eight digits, so 0x57 prints as 0x00000057. The longest result, sixteen
  // digits with prefix and terminator, takes 19 of the 24 characters.
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// A size in bytes, with its binary unit when it is a whole number of them.
std::string Bytes(uint64_t value) {
  std::string text = std::to_string(value) + " bytes";
  // The larger unit is tried first and has to divide the value exactly: 1048576 gets "(1 MiB)",
  // 1572864 falls through to "(1536 KiB)", and 1500 gets no unit.
  if (value >= 1024 * 1024 && value % (1024 * 1024) == 0) text += " (" + std::to_string(value >> 20) + " MiB)";
  else if (value >= 1024 && value % 1024 == 0) text += " (" + std::to_string(value >> 10) + " KiB)";
  return text;
}

// The values of relayhub.h's constants that this file knows; a constant the
// header gains later is listed with its expression as written.
struct KnownValue {
  // Compared as text with the names parsed from the header, so it must be spelled exactly as
  // there; otherwise the row shows the bare expression.
  const char* name;
  // Ready for the table, backticks included where wanted; LimitSection only escapes it.
  std::string value;
  const char* about;  // for a constant without a comment of its own
};
// An empty last field leaves the description to the header's own comment, or to the constant that
// opens the group. An entry whose name the header text lacks produces no row, since LimitSection
// walks the header's constants and not this list.
std::vector<KnownValue> KnownValues() {
  using namespace relayhub;
  return {
      {"kMaxPayload", Bytes(kMaxPayload), "The longest payload a frame may carry."},
      {"kMaxQueuedBytes", Bytes(kMaxQueuedBytes), ""},
      {"kMaxIncomingBytes", Bytes(kMaxIncomingBytes), ""},
      {"kMaxDeliveryThreads", std::to_string(kMaxDeliveryThreads),
       "OnMessage calls of one channel that run at once."},
      {"kMaxConnections", std::to_string(kMaxConnections), ""},
      {"kPartialFrameMs", std::to_string(kPartialFrameMs) + " ms", ""},
      {"kDrainMs", std::to_string(kDrainMs) + " ms",
       "A write the peer has not taken within it drops the connection."},
      {"kStalledMs", std::to_string(kStalledMs) + " ms", ""},
      {"kSettledMs", std::to_string(kSettledMs) + " ms", ""},
      {"kBacklogFrames", std::to_string(kBacklogFrames), ""},
      {"kBacklogBytes", Bytes(kBacklogBytes), ""},
      {"kBacklogMs", std::to_string(kBacklogMs) + " ms", ""},
      {"kPartialFrameVariable", MarkdownCode(kPartialFrameVariable),
       "Environment setting that lowers kPartialFrameMs (for tests)."},
      {"kDrainVariable", MarkdownCode(kDrainVariable), "Environment setting that lowers kDrainMs (for tests)."},
      {"kDefaultServerImage", MarkdownCode(kDefaultServerImage), "The image name a client accepts a server from."},
      {"kServerImageVariable", MarkdownCode(kServerImageVariable),
       "Environment setting that names another server image (for tests)."},
  };
}

// A header's text quoted into the reference: its own line breaks kept, so
// that lists and indented lines read as in the header.
void Quote(std::ostringstream& out, const std::string& section) { out << "```text\n" << section << "```\n\n"; }

// What the frame decoder takes for `kind`: "" when no id passes, else the
// ids it takes ("0", "non-zero" or "any").
std::string IdsTaken(uint32_t kind) {
  // Index 0 records whether id 0 passes, index 1 whether id 1 does; id 1 stands for the non-zero
  // ids.
  bool taken[2] = {false, false};
  for (uint32_t id = 0; id < 2; ++id) {
    // Type and length stay zero, so the length cannot be what makes the decoder refuse; the answer
    // depends on kind and id.
    uint8_t bytes[relayhub::kFrameHeaderSize] = {};
    StoreLE32(bytes, relayhub::kFrameMagic);
    StoreLE32(bytes + 4, kind);
    StoreLE32(bytes + 8, id);
    relayhub::FrameHeader header{};
    taken[id] = relayhub::DecodeFrameHeader(bytes, relayhub::kMaxPayload, header) == relayhub::FrameCheck::Ok;
  }
  if (taken[0] && taken[1]) return "any";
  if (taken[0]) return "0";
  if (taken[1]) return "non-zero";
  return "";
}

const char* KindAbout(uint32_t kind) {
  switch (static_cast<relayhub::FrameKind>(kind)) {
    case relayhub::FrameKind::Request:
      return "a message that waits for an answer: the receiver sends exactly one reply frame with the same "
             "id and type, whose payload is the reply (length 0: an empty reply)";
    case relayhub::FrameKind::Reply:
      return "the answer to the request of that id; a reply to no waiting request is dropped";
    case relayhub::FrameKind::OneWay: return "a message without an answer";
  }
  // Reached when the decoder takes a kind that has no case above: its row still appears in the
  // table, with this text showing what is left to write.
  return "(not described in protocol/link_reference.cpp yet)";
}

void ChannelSection(std::ostringstream& out) {
  out << "### Channel and endpoints\n\n"
         "| What | Value |\n|---|---|\n"
         "| channel | "
      << MarkdownCode(kServiceChannel)
      << " |\n"
         "| interface version | "
      << kCallCenterVersion
      << " (the only one the library takes) |\n"
         "| service endpoint | "
      << kEndpointService << ": the service opens it, creates the pipe and serves up to "
      << relayhub::kMaxConnections
      << " clients at once |\n"
         "| client endpoint | "
      << kEndpointClient
      << ": a client opens it and connects to the pipe |\n"
         "| destination of a send | the other side's endpoint: "
      << kEndpointClient << " from the service, " << kEndpointService
      << " from a client |\n\n"
         "A message's type (the tables above) travels in the frame header; its payload follows the "
         "header unchanged.\n\n";
}

void PipeSection(std::ostringstream& out, const std::string& header) {
  const char* const folder = "C:\\Users\\me\\AppData\\Roaming\\Vq\\CallCenter";
  const std::string pipe = relayhub::PipeNameFor(kServiceChannel, folder);
  out << "### The pipe\n\n"
         "Both sides are given the channel and the call-center folder (the client library asks "
         "`VqLib.dll` for it; `VQ_DATA_DIR` under the stand-ins). The pipe's name is\n\n"
         "    \\\\.\\pipe\\vq-callcenter-<channel>-<16 hex digits>\n\n"
         "where `<channel>` is the channel with every character other than an ASCII letter, a digit, "
         "`-`, `_` and `.` shown as `_`, and the digits (lower-case, most significant first) are the "
         "64-bit FNV-1a hash (offset basis 14695981039346656037, prime 1099511628211, one byte at a "
         "time) of the channel's own bytes, one byte 0x0A, and the folder with every `/` read as `\\`, "
         "ASCII letters lower-cased and trailing `\\` dropped. So spellings of one folder meet, and "
         "different folders never do. For the channel "
      << MarkdownCode(kServiceChannel) << " and the folder " << MarkdownCode(folder) << " (or "
      << MarkdownCode("c:/users/me/appdata/roaming/vq/callcenter/") << ") it is " << MarkdownCode(pipe)
      << ".\n\n"
         "The pipe is a duplex byte-mode pipe: frames arrive split and joined as the pipe pleases, "
         "and a reader takes them out of the byte stream by their headers. The service end also "
         "creates the event "
      << MarkdownCode(relayhub::DoorbellNameFor(pipe))
      << " (`Local\\<the pipe's name without \\\\.\\pipe\\>-up`) and sets it once the pipe exists, so "
         "that a waiting client can connect at once.\n\n"
         "Who may connect, in the library's words (`standins/relayhub/relayhub.h`):\n\n";
  Quote(out, HeaderSection(header, "Who may connect"));
}

void FrameSection(std::ostringstream& out) {
  // The table below has five hand-written rows at offsets 0 to 16; a header of another size stops
  // the build here until the rows are brought in line.
  static_assert(relayhub::kFrameHeaderSize == 5 * 4, "five u32 fields");
  uint8_t magic[4];
  // Stored in wire order, so the text shows the bytes as they travel, whatever the byte order of
  // the machine. The explicit length 4 below is needed because the array has no terminator.
  StoreLE32(magic, relayhub::kFrameMagic);
  const std::string magicText(reinterpret_cast<const char*>(magic), 4);
  out << "### Frames\n\n"
         "Every message is one frame: a "
      << relayhub::kFrameHeaderSize
      << "-byte header of five little-endian u32 fields, then the payload.\n\n"
         "| Offset | Field | What it is |\n|---|---|---|\n"
         "| 0 | magic | "
      << Hex(relayhub::kFrameMagic) << ", the bytes " << MarkdownCode(magicText)
      << " |\n"
         "| 4 | kind | one of the kinds below |\n"
         "| 8 | id | request id: chosen by the requester, non-zero, new for each request it has "
         "waiting; its reply carries the same |\n"
         "| 12 | type | the message type |\n"
         "| 16 | length | bytes of payload that follow, at most "
      << Bytes(relayhub::kMaxPayload)
      << " |\n\n"
         "| Kind | Id | What it is |\n|---|---|---|\n";
  // Indexed by kind number. A kind the decoder takes beyond this list is shown by its number
  // alone.
  const std::vector<std::string> kinds = {"", "request", "reply", "one-way"};
  // Asks the decoder about each number instead of listing kinds by hand, so the table follows what
  // is really accepted. A kind numbered 256 or higher would not be found.
  for (uint32_t kind = 0; kind < 256; ++kind) {
    const std::string ids = IdsTaken(kind);
    if (ids.empty()) continue;
    out << "| " << kind << (kind < kinds.size() ? " " + kinds[kind] : std::string()) << " | " << ids << " | "
        << KindAbout(kind) << " |\n";
  }
  out << "\nA header that fails a check (";
  // Listed by hand: a new FrameCheck value shows up in the sentence once it is added here.
  const relayhub::FrameCheck checks[] = {relayhub::FrameCheck::BadMagic, relayhub::FrameCheck::BadKind,
                                         relayhub::FrameCheck::BadId, relayhub::FrameCheck::TooLong};
  for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i)
    out << (i ? ", " : "") << relayhub::FrameCheckName(checks[i]);
  out << ") drops the connection; so does a frame left unfinished for " << relayhub::kPartialFrameMs
      << " ms (the limits below).\n\n";
  uint8_t hello[4];
  StoreLE32(hello, relayhub::kHelloFrameType);
  out << "The first frame a client sends is the hello: a one-way frame (kind 3, id 0) of type "
      << Hex(relayhub::kHelloFrameType) << " (the bytes "
      << MarkdownCode(std::string(reinterpret_cast<const char*>(hello), 4))
      << "), whose payload is one u32 of flags: " << relayhub::kHelloWaited
      << " when the client waited for the service (its first attempt to link failed, or it lost an "
         "earlier link); a shorter payload means no flags. The service takes it itself and links the "
         "connection only then; a connection without it after "
      << relayhub::kHelloMs << " ms is dropped. The client sends its own messages after it.\n\n";
}

void ReplySection(std::ostringstream& out, const std::string& header) {
  out << "### Replies and time-outs\n\n"
         "A requester waits for its reply up to the time-out it gives the library's Send; "
      << Hex(kReplyTimeoutDefault) << " stands for the default, " << kCallCenterDefaultReplyTimeoutMs
      << " ms. A reply that comes later finds no one waiting and is dropped. The service sends its "
         "watchdog's liveness query (type "
      << MSG_QUERY_ALIVE << ") every " << kWatchdogPeriodMs << " ms and waits the default "
      << kCallCenterDefaultReplyTimeoutMs
      << " ms for each reply; its events are one-way. In the library's words:\n\n";
  Quote(out, HeaderSection(header, "Send and replies"));
}

// Joins two sources by numeric value: the compiled constants give the rows and their order, the
// header's section gives the wording. A status that stands only in the header's text gets no row.
void StatusSection(std::ostringstream& out, const std::string& header) {
  const std::vector<StatusText> texts = StatusTexts(HeaderSection(header, "Statuses of Send"));
  const struct {
    const char* name;
    VqResult value;
    const char* about;  // callcenter.h's word for it, when relayhub.h has none
  } kStatuses[] = {
      {"success", 0, "success"},
      {"kStatusInvalidArgument", kStatusInvalidArgument, "bad arguments"},
      {"kStatusNotConnected", kStatusNotConnected, "no peer: not sent"},
      {"kStatusPeerGone", kStatusPeerGone, "the peer went away before it replied"},
      {"kStatusTimeout", kStatusTimeout, "no reply in time"},
      {"kStatusQueueFull", kStatusQueueFull, "the peer does not read"},
      {"kStatusClosed", kStatusClosed, "the channel is closed"},
  };
  out << "### Statuses of a send\n\n| Status | Name | When |\n|---|---|---|\n";
  for (const auto& s : kStatuses) {
    // Going through uint32_t keeps a negative 32-bit code at eight hex digits. Widened directly to
    // a 64-bit unsigned long it would be sign-extended, and would not equal the value StatusTexts
    // parsed.
    const unsigned long value = static_cast<uint32_t>(s.value);
    std::string about = s.about;
    // Without a matching line the built-in wording stays; if several lines carry the value, the
    // last one wins.
    for (const StatusText& t : texts)
      if (t.value == value) about = t.text;
    out << "| " << (value ? Hex(value) : std::string("0")) << " | " << MarkdownCode(s.name) << " | "
        << MarkdownCell(about) << " |\n";
  }
  out << "\n";
}

// Rows follow the order of the header. A description is looked for in three places: the constant's
// own comment, then KnownValues, then a pointer to the first constant of its group.
void LimitSection(std::ostringstream& out, const std::string& header) {
  const std::vector<KnownValue> known = KnownValues();
  out << "### Limits\n\n"
         "Every constant of `standins/relayhub/relayhub.h`, with its comment there.\n\n"
         "| Name | Value | What it bounds |\n|---|---|---|\n";
  std::string group;  // the first constant of the group a constant is in, which the comment is above
  for (const HeaderConstant& c : HeaderConstants(header)) {
    // Stands for constants that KnownValues does not list; the loop below replaces it for the
    // others.
    std::string value = MarkdownCode(c.expression);
    std::string about = c.about;
    for (const KnownValue& k : known) {
      if (c.name != k.name) continue;
      value = k.value;
      if (about.empty()) about = k.about;
    }
    // A constant that opens a group without a comment clears the name, so that those below it do
    // not point to a row with nothing to say. The test uses the header's comment, not the text
    // borrowed from KnownValues.
    if (!c.grouped) group = c.about.empty() ? "" : c.name;
    // With a comment above kA and a bare kB on the next line, kB reads "as for `kA`".
    if (about.empty() && c.grouped && !group.empty()) about = "as for " + MarkdownCode(group);
    // Escaping comes after the backticks are added, since a '|' inside code would still split the
    // cell: an expression 1 | 2 becomes `1 \| 2`.
    out << "| " << MarkdownCode(c.name) << " | " << MarkdownCell(value) << " | " << MarkdownCell(about) << " |\n";
  }
  out << "\n";
}

}  // namespace

// Nothing inside is escaped, so the text must hold no backtick of its own.
std::string MarkdownCode(const std::string& text) { return "`" + text + "`"; }

// Apply it once per cell: a second pass would put another backslash before the '|'. Line breaks
// pass through, so the text must already be a single line.
std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

// Sorts each line into comment, constant or anything else, carrying the comment gathered so far
// and whether the previous line was a constant. A definition counts only when it fits on one line,
// starts with constexpr and has a name beginning with k.
std::vector<HeaderConstant> HeaderConstants(const std::string& headerText) {
  // Groups: 1 type, 2 name, 3 expression, 5 the text of a comment ending the line. For "constexpr
  // int kA = 1 << 4;  // note" they are "int", "kA", "1 << 4" and "note".
  static const std::regex kConstant(R"(^\s*constexpr\s+(.*\S)\s+(k\w+)\s*=\s*(.*\S)\s*;\s*(//\s*(.*\S))?\s*$)");
  std::vector<HeaderConstant> constants;
  std::string comment;
  bool afterConstant = false;
  for (const std::string& line : Lines(headerText)) {
    const std::string trimmed = Trim(line);
    std::smatch match;
    if (trimmed.rfind("//", 0) == 0) {
      const std::string text = Trim(trimmed.substr(2));
      // Lines are joined by one space; a bare "//" adds nothing, so paragraphs run together.
      comment += (comment.empty() || text.empty() ? "" : " ") + text;
      afterConstant = false;
    } else if (std::regex_match(line, match, kConstant)) {
      // A comment at the end of the line replaces the one gathered above it. The gathered text
      // must be read before it is cleared below, or it would be lost.
      constants.push_back({match[2], match[1], match[3], match[5].matched ? match[5].str() : comment,
                           afterConstant && comment.empty()});
      comment.clear();
      afterConstant = true;
    } else {
      // A blank line or other code cuts a comment off from the constant below it and ends the
      // group.
      comment.clear();
      afterConstant = false;
    }
  }
  return constants;
}

// The first title that matches wins, and case counts. The title line itself is not part of the
// result.
std::string HeaderSection(const std::string& headerText, const std::string& titlePrefix) {
  std::string section;
  bool inside = false;
  for (const std::string& line : Lines(headerText)) {
    // The slashes must stand at the left margin, so a blank line or code ends the search, and a
    // header that opens with anything else yields an empty result.
    if (line.rfind("//", 0) != 0) break;  // the leading comment ends
    // One space after the slashes marks a title, deeper indentation marks body text. A bare "//"
    // is too short to be a title and is kept as a blank line.
    const bool title = line.size() > 3 && line[2] == ' ' && line[3] != ' ';
    if (title) {
      if (inside) break;
      inside = line.compare(3, titlePrefix.size(), titlePrefix) == 0;
      continue;
    }
    if (!inside) continue;
    std::string text = line.substr(2);
    // Removes at most three spaces. A line indented by five keeps two, and StatusTexts recognises
    // continuation lines by that remainder. For a blank line the search gives npos, which the
    // minimum turns into 3, and erase stops at the end of the text.
    text.erase(0, std::min(text.find_first_not_of(' '), size_t{3}));
    section += text + "\n";
  }
  while (section.size() >= 2 && section.compare(section.size() - 2, 2, "\n\n") == 0) section.pop_back();
  // A non-empty result ends in exactly one newline, which Quote relies on to put its closing fence
  // on a line of its own.
  return section;
}

// Expects text from HeaderSection, where status values have lost their indentation and start the
// line. "0x80070057  bad" followed by "  arguments" gives one entry with the text "bad arguments".
std::vector<StatusText> StatusTexts(const std::string& sectionText) {
  static const std::regex kStatusLine(R"(^(0x[0-9A-Fa-f]+|0)\s+(\S.*)$)");
  std::vector<StatusText> texts;
  for (const std::string& line : Lines(sectionText)) {
    std::smatch match;
    if (std::regex_match(line, match, kStatusLine)) {
      // Base 0 lets the prefix decide, so "0x..." is read as hexadecimal and "0" as zero. A value
      // too large for unsigned long makes stoul throw.
      texts.push_back({std::stoul(match[1], nullptr, 0), Trim(match[2])});
    } else if (!texts.empty() && !line.empty() && line[0] == ' ') {
      // Indented lines before the first status are ignored. An unindented line without a value is
      // skipped but does not close the entry, so indented lines after it still join the last
      // status.
      texts.back().text += " " + Trim(line);
    }
  }
  return texts;
}

// Takes the header's contents, not its path. With empty text it still returns the whole frame of
// the section: quotes are empty, the limits table has no rows, and statuses fall back to their
// built-in wording.
std::string LinkReference(const std::string& relayhubHeaderText) {
  std::ostringstream out;
  out << "## The link\n\n"
         "Messages travel through the call-center library `relayhub.dll`, over one named pipe per "
         "channel and call-center folder. This section gives what a client written without the "
         "library needs to speak to the service: the values come from `include/vq/callcenter.h`, "
         "`include/vq/service_protocol.h` and `standins/relayhub/` (`relayhub.h`, `relay_frame.h`, "
         "`relay_rules.h`); the quoted text is `relayhub.h`'s own.\n\n";
  // The order matters to the wording: the frame section speaks of "the limits below", so
  // LimitSection has to come after it.
  ChannelSection(out);
  PipeSection(out, relayhubHeaderText);
  FrameSection(out);
  ReplySection(out, relayhubHeaderText);
  StatusSection(out, relayhubHeaderText);
  LimitSection(out, relayhubHeaderText);
  out << "### Which client gets a message\n\n"
         "With several clients linked, in the library's words:\n\n";
  Quote(out, HeaderSection(relayhubHeaderText, "Which client"));
  return out.str();
}

}  // namespace vq::protocol
