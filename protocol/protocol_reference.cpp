// Writes the protocol reference (docs/protocol.md) from the protocol
// description and, for the link, from the call-center library's constants
// and the text of its header (VQ_RELAYHUB_HEADER, read as it runs), so the
// reference cannot drift from the code.
//
//   vq_protocol_reference                 the reference on standard output
//   vq_protocol_reference --write FILE    writes it to FILE
//   vq_protocol_reference --check FILE    exit 0 when FILE holds exactly it,
//                                         1 (with a note on stderr) otherwise
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "link_reference.h"
#include "protocol.h"
#include "vq/service_protocol.h"

namespace {

using namespace vq::protocol;

// Bytes a field takes when its width does not depend on the payload; 0 when
// it does.
uint32_t FixedWidth(const FieldDesc& f) {
  switch (f.type) {
    case FieldType::kU32:
    case FieldType::kI32:
    case FieldType::kF32: return 4;
    case FieldType::kU8: return 1;
    case FieldType::kSign: return 8;
    case FieldType::kWords: return 4 * f.size;
    case FieldType::kChars:
    case FieldType::kBytes: return f.size;
    case FieldType::kRecord: return f.record->fixedSize;
    case FieldType::kString:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
    case FieldType::kWordList: return 0;
  }
  return 0;
}

std::string TypeText(const FieldDesc& f, const FieldDesc* fields, size_t index) {
  switch (f.type) {
    case FieldType::kSign: return "sign (u32 first, u32 second)";
    case FieldType::kWords: return "u32[" + std::to_string(f.size) + "]";
    case FieldType::kChars: return "char[" + std::to_string(f.size) + "]";
    case FieldType::kBytes: return "bytes[" + std::to_string(f.size) + "]";
    case FieldType::kSizedBytes:
      return "bytes[" + std::string(index >= f.size ? fields[index - f.size].name : "?") + "]";
    case FieldType::kRest: return "bytes, to the end";
    case FieldType::kWordList: return "u32 byte count, then u32 items";
    case FieldType::kRecord:
      return "record [" + std::string(f.record->name) + "](#record-" + f.record->name + ")" +
             (f.record->fixedSize ? " (" + std::to_string(f.record->fixedSize) + " bytes)" : "");
    case FieldType::kString: return "string (bytes, then 0)";
    default: return TypeName(f.type);
  }
}

std::string DefaultText(const FieldDesc& f) {
  const Value v = DefaultValue(f);
  switch (f.type) {
    case FieldType::kString: return "empty";
    case FieldType::kChars:
    case FieldType::kBytes:
    case FieldType::kWords:
    case FieldType::kRecord: return "all zero";
    case FieldType::kSizedBytes:
    case FieldType::kRest:
    case FieldType::kWordList: return "none";
    default: return FormatValueText(f, v);
  }
}

// A table of fields; the first row may be the code. With defaults, the
// column says what the service uses when the payload ends before the field.
void FieldTable(std::ostringstream& out, const FieldDesc* fields, size_t count, bool withCode, uint32_t code,
                bool withDefaults) {
  out << "| Offset | Field | Type |" << (withDefaults ? " When the payload is shorter |" : "") << " What it is |\n";
  out << "|---|---|---|" << (withDefaults ? "---|" : "") << "---|\n";
  // Offsets count from the start, or, behind a field of varying width, from
  // the end of the last such field.
  uint32_t fixed = 0;
  std::string base;
  if (withCode) {
    out << "| 0 | code | u32 |" << (withDefaults ? " (no code: nothing happens) |" : "") << " " << code << " |\n";
    fixed = 4;
  }
  for (size_t i = 0; i < count; ++i) {
    const FieldDesc& f = fields[i];
    const std::string offset = base.empty() ? std::to_string(fixed)
                               : fixed      ? "end of " + MarkdownCode(base) + " + " + std::to_string(fixed)
                                            : "end of " + MarkdownCode(base);
    out << "| " << offset << " | " << MarkdownCode(f.name) << " | " << TypeText(f, fields, i) << " |";
    if (withDefaults) out << " " << MarkdownCell(DefaultText(f)) << " |";
    out << " " << MarkdownCell(f.about) << " |\n";
    if (const uint32_t width = FixedWidth(f)) {
      fixed += width;
    } else {
      base = f.name;
      fixed = 0;
    }
  }
}

const char* ReplyTitle(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kNone: return "none";
    case ReplyKind::kAlways: return "always";
    case ReplyKind::kSometimes: return "sometimes";
  }
  return "?";
}

void MessageSection(std::ostringstream& out, const MessageDesc& m) {
  const bool hasCode = m.kind != Kind::kControl;
  out << "### " << (hasCode ? std::to_string(m.code) : "type " + std::to_string(m.type)) << " "
      << MarkdownCode(m.name) << "\n\n";
  if (m.kind == Kind::kEvent) out << "Sent " << m.effect << ".\n\n";
  else out << "The service " << m.effect << ".\n\n";
  if (m.kind == Kind::kControl) {
    out << "Payload: none; the service does not read it.\n\n";
  } else if (m.fieldCount == 0 && m.kind == Kind::kCommand) {
    out << "Payload: the code alone; anything after it is ignored.\n\n";
  } else {
    out << "Payload:\n\n";
    FieldTable(out, m.fields, m.fieldCount, true, m.code, m.kind == Kind::kCommand);
    if (m.exactLength) out << "\nThis shape is exactly " << m.exactLength << " bytes long.\n";
    out << "\n";
  }
  if (m.reply == ReplyKind::kNone) {
    out << "Reply: none.\n\n";
    return;
  }
  out << "Reply (" << ReplyTitle(m.reply) << "): " << m.replyAbout << ".\n\n";
  FieldTable(out, m.replyFields, m.replyFieldCount, false, 0, false);
  out << "\n";
}

// The messages of one kind, of one type (or of every type, for 0).
void Group(std::ostringstream& out, const char* title, uint32_t type, Kind kind, const char* intro) {
  out << "## " << title << "\n\n" << intro << "\n\n";
  for (const MessageDesc& m : Messages())
    if ((type == 0 || m.type == type) && m.kind == kind) MessageSection(out, m);
}

void RecordSection(std::ostringstream& out, const RecordDesc& r) {
  out << "<a id=\"record-" << r.name << "\"></a>\n### " << MarkdownCode(r.name) << "\n\n" << r.about << ".\n\n";
  FieldTable(out, r.fields, r.fieldCount, false, 0, false);
  out << "\n";
}

std::string Reference(const std::string& relayhubHeader) {
  std::ostringstream out;
  out << "# Protocol reference\n\n"
         "Every message between the service and its client, field by field. This file is generated by\n"
         "`vq_protocol_reference` from the protocol description in `protocol/` (the tables that\n"
         "vqctl, the client library and capture decoding use) and, for the link, from the call-center\n"
         "library's constants and the text of `standins/relayhub/relayhub.h`; do not edit it by hand.\n"
         "After a change to any of them, regenerate it with\n\n"
         "    cmake --build build/native --target protocol_reference\n\n"
         "and commit it; the test `protocol_reference_is_current` fails while it differs. How the\n"
         "messages travel (the pipe, its frames, time-outs and statuses) is in *The link*, at the end.\n\n";

  out << "## Encoding\n\n"
         "A payload is a flat sequence of items with no header, tags, alignment or padding: `u32`\n"
         "(4 bytes, least significant first), `i32` (the same, two's complement), `f32` (the\n"
         "IEEE-754 single-precision bits as a u32), `u8` (one byte) and `string` (the text's bytes in\n"
         "the system's ANSI code page, then one zero byte). A `sign` is two u32 words, first word\n"
         "first. Commands and events begin with a u32 code.\n\n"
         "The service reads a command's fields in order. The first field that does not fit (fewer\n"
         "bytes left than it needs, a string without its zero byte, a block not all there) and every\n"
         "field after it keep the value in the column *When the payload is shorter*, and the service\n"
         "acts on the command all the same; bytes after the last field are ignored. The service\n"
         "sends every field of its events and replies.\n\n"
         "Every command is answered (or not) by the call-center library's reply; a command whose\n"
         "reply is *none* leaves the requester with status 0 and no reply.\n\n";

  out << "## Message types\n\n"
         "| Type | Name | From the client | From the service |\n"
         "|---|---|---|---|\n";
  for (const TypeDesc& t : MessageTypes())
    out << "| " << t.type << " | " << MarkdownCode(t.name) << " | " << t.fromClient << " | " << t.fromService
        << " |\n";
  out << "| 5, 6, 7 and any other | none | no action, no reply | not sent |\n\n";

  Group(out, "Control messages", 0, Kind::kControl,
        "Types 3, 4 and 8 carry no code; the service answers them itself.");
  Group(out, "Playback commands (type 2)", MSG_PLAYBACK, Kind::kCommand,
        "Each becomes at most one call on the playback engine. Codes not listed are ignored: no "
        "engine call, no reply. A command with a reply *always* answers with the engine's result.");
  Group(out, "Playback events (type 2)", MSG_PLAYBACK, Kind::kEvent,
        "Sent without waiting for a reply. Codes 1 to 19 and 21 come from the engine's callbacks, "
        "20 from command 3.");
  Group(out, "Download commands (type 1)", MSG_DOWNLOAD, Kind::kCommand,
        "Each becomes at most one call on the download engine; the observer passed to it is the "
        "service's. Codes not listed are ignored: no engine call, no reply.");
  Group(out, "Download events (type 1)", MSG_DOWNLOAD, Kind::kEvent,
        "Sent without waiting for a reply, from the download engine's observer callbacks. Code 5 "
        "comes in two shapes, told apart by the payload's length.");
  out << "## Records\n\n";
  RecordSection(out, MediaItemRecord());
  RecordSection(out, MediaInfoRecord());
  out << LinkReference(relayhubHeader);
  std::string text = out.str();
  while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') text.pop_back();
  return text;
}

std::string ReadFile(const char* path, bool& ok) {
  std::ifstream file(path, std::ios::binary);
  ok = file.good();
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  bool found = false;
  const std::string header = ReadFile(VQ_RELAYHUB_HEADER, found);
  if (!found) {
    std::fprintf(stderr, "cannot read %s\n", VQ_RELAYHUB_HEADER);
    return 2;
  }
  const std::string reference = Reference(header);
  const std::string mode = argc >= 3 ? argv[1] : "";
  if (argc == 1) {
    std::fwrite(reference.data(), 1, reference.size(), stdout);
    return 0;
  }
  if (mode == "--write") {
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << reference;
    return file.good() ? 0 : 1;
  }
  if (mode == "--check") {
    bool read = false;
    const std::string checkedIn = ReadFile(argv[2], read);
    if (checkedIn == reference) return 0;
    std::fprintf(stderr,
                 "%s differs from what the protocol description and relayhub.h give; regenerate it with\n"
                 "  cmake --build build/native --target protocol_reference\n",
                 argv[2]);
    return 1;
  }
  std::fprintf(stderr, "usage: vq_protocol_reference [--write FILE | --check FILE]\n");
  return 2;
}
