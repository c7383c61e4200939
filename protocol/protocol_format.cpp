// Formatting: a decoded message as one line of text or one JSON object.
#include "protocol.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "vq/hex_text.h"

namespace vq {
namespace protocol {

namespace {

// Gives the shortest text that reads back as the same float, so 0.1f is "0.1" and not a longer
// expansion. Unlike printf, to_chars ignores the locale, so the decimal point stays a point. NaN
// and infinities are spelled here first.
std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for the shortest form of any float, which is why the error code of the result is
  // not examined.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminator, so the end pointer has to mark the length.
  return std::string(text, result.ptr);
}

class Ascii : public TextDecoder {
 public:
  // Returns the number of bytes used, or 0 when the bytes at hand form no character. The cast
  // matters where char is signed, since bytes from 0x80 up would otherwise compare as negative.
  size_t Next(const char* bytes, size_t length, std::string* utf8) const override {
    if (length == 0 || static_cast<unsigned char>(bytes[0]) >= 0x80) return 0;
    utf8->assign(1, bytes[0]);
    return 1;
  }
};

std::string EscapedByte(unsigned char c) { return "\\x" + vq::HexText(&c, 1); }

// Walks text character by character: each(utf8) for a character, each("")
// with the byte for one that forms none.
template <class Each>
void ForEachCharacter(const std::string& bytes, const TextDecoder& text, Each each) {
  std::string utf8;
  for (size_t at = 0; at < bytes.size();) {
    utf8.clear();
    size_t used = text.Next(bytes.data() + at, bytes.size() - at, &utf8);
    // A decoder claiming more bytes than are left is treated like one that found nothing. One byte
    // is then reported as unreadable and stepped over, so the loop moves on and ends even if the
    // decoder rejects everything.
    if (used == 0 || used > bytes.size() - at) {
      each(std::string(), static_cast<unsigned char>(bytes[at]));
      used = 1;
    } else {
      each(utf8, static_cast<unsigned char>(bytes[at]));
    }
    at += used;
  }
}

// The size test limits this to single-byte characters; a multi-byte one is not judged by its first
// byte.
bool IsControl(const std::string& utf8) {
  return utf8.size() == 1 && (static_cast<unsigned char>(utf8[0]) < 0x20 || utf8[0] == 0x7F);
}

std::string JsonString(const std::string& text) { return JsonText(text, AsciiText()); }

// "[1,2,3]": the same in the text and in JSON.
std::string WordList(const std::vector<uint32_t>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + std::to_string(words[i]);
  return out + "]";
}

// Hex is padded to eight digits whatever the field's width, so 5 becomes "0x00000005", also for a
// one-byte field. That is 10 characters and a terminator in the 16-byte buffer.
std::string Number(const FieldDesc& field, uint32_t number) {
  if (field.display == Display::kHex) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(number));
    return text;
  }
  return std::to_string(number);
}

// Calls FormatValueText, which comes back here for a record, so nested records give nested braces.
// Members are printed whether present or not.
std::string MembersText(const std::vector<Field>& members, const TextDecoder& text) {
  std::string out;
  for (const Field& m : members)
    out += (out.empty() ? "" : " ") + std::string(m.desc->name) + "=" + FormatValueText(*m.desc, m.value, text);
  return "{" + out + "}";
}

std::string MembersJson(const std::vector<Field>& members, const TextDecoder& text) {
  std::string out;
  for (const Field& m : members)
    out += (out.empty() ? "" : ",") + JsonString(m.desc->name) + ":" + FormatValueJson(*m.desc, m.value, text);
  return "{" + out + "}";
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCommand: return "command";
    case Kind::kEvent: return "event";
    case Kind::kControl: return "control";
  }
  return "?";
}

}  // namespace

// One shared instance, built on first use, so callers may keep the reference.
const TextDecoder& AsciiText() {
  static const Ascii kAscii;
  return kAscii;
}

// Escapes just the bytes that form no character. Control characters and backslashes pass through
// unchanged, so the result is for reading: an unreadable byte 0x80 looks the same as the four
// typed characters \x80.
std::string DecodeText(const std::string& bytes, const TextDecoder& text) {
  std::string out;
  ForEachCharacter(bytes, text, [&](const std::string& utf8, unsigned char first) {
    out += utf8.empty() ? EscapedByte(first) : utf8;
  });
  return out;
}

std::string QuotedText(const std::string& bytes, const TextDecoder& text) {
  std::string out = "\"";
  ForEachCharacter(bytes, text, [&](const std::string& utf8, unsigned char first) {
    // Control characters are escaped to keep the output on one line; a tab becomes \x09. Quotes
    // and backslashes get a backslash, so the closing quote stays unambiguous.
    if (utf8.empty() || IsControl(utf8)) out += EscapedByte(first);
    else if (utf8 == "\"" || utf8 == "\\") out += "\\" + utf8;
    else out += utf8;
  });
  return out + "\"";
}

std::string JsonText(const std::string& bytes, const TextDecoder& text) {
  std::string out = "\"";
  ForEachCharacter(bytes, text, [&](const std::string& utf8, unsigned char first) {
    // JSON has no \x escape, so the backslash itself is doubled. Byte 0x80 is written as \\x80,
    // which a JSON parser returns as the four characters \x80.
    if (utf8.empty()) {
      out += "\\" + EscapedByte(first);  // the characters \xNN, the backslash escaped
    } else if (utf8 == "\"" || utf8 == "\\") {
      out += "\\" + utf8;
    } else if (utf8 == "\n") {
      out += "\\n";
    } else if (utf8 == "\r") {
      out += "\\r";
    } else if (utf8 == "\t") {
      out += "\\t";
    } else if (IsControl(utf8)) {
      const uint8_t high = 0, low = static_cast<uint8_t>(utf8[0]);
      out += "\\u" + vq::HexText(&high, 1, vq::HexCase::kLower) + vq::HexText(&low, 1, vq::HexCase::kLower);
    } else {
      out += utf8;
    }
  });
  return out + "\"";
}

// Must handle the same types as FormatValueJson; a new field type needs a case in both, or it
// falls through to "?" here and null there.
std::string FormatValueText(const FieldDesc& field, const Value& value, const TextDecoder& text) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8: return Number(field, value.number);
    case FieldType::kI32: return std::to_string(value.AsSigned());
    case FieldType::kF32: return FloatText(value.AsFloat());
    case FieldType::kString:
    case FieldType::kChars: return QuotedText(value.text, text);
    case FieldType::kSign: return std::to_string(value.number) + "," + std::to_string(value.second);
    case FieldType::kWords:
    case FieldType::kWordList: return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      // Bytes 0x0A and 0xFF appear as "[0A FF]", and an empty block as "[]".
      return "[" + vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kUpper, ' ') + "]";
    case FieldType::kRecord: return MembersText(value.members, text);
  }
  return "?";
}

std::string FormatValueJson(const FieldDesc& field, const Value& value, const TextDecoder& text) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8:
      // A status or result: its hex text, as the text form writes it.
      if (field.display == Display::kHex) return JsonString(Number(field, value.number));
      return std::to_string(value.number);
    case FieldType::kI32: return std::to_string(value.AsSigned());
    case FieldType::kF32: {
      // JSON has no literal for NaN or infinity, so these become strings such as "nan"; a consumer
      // must expect a number or a string here.
      const float f = value.AsFloat();
      return std::isfinite(f) ? FloatText(f) : JsonString(FloatText(f));
    }
    case FieldType::kString:
    case FieldType::kChars: return JsonText(value.text, text);
    case FieldType::kSign: return "[" + std::to_string(value.number) + "," + std::to_string(value.second) + "]";
    case FieldType::kWords:
    case FieldType::kWordList: return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      // Unlike the text form, one unbroken lower-case run: 0x0A and 0xFF give "0aff".
      return JsonString(vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kLower));
    case FieldType::kRecord: return MembersJson(value.members, text);
  }
  return "null";
}

// Joins the parts with single spaces, adding one only when something precedes it. A message "m"
// cut off at its second field "b", with two bytes over, reads: m a=1 b=0 [ends at b] [+2 bytes]. A
// reply leaves out the name and starts with its fields.
std::string FormatText(const Decoded& d, const TextDecoder& text) {
  std::string out;
  if (!d.message) {
    // The order separates three cases: a code was read but is not listed, a command type came too
    // short to hold a code, or the type itself is not one that gets decoded.
    if (d.hasCode) out = "unknown code=" + std::to_string(d.code);
    else if (IsCommandType(d.type)) out = "no code";
    else out = "unknown type=" + std::to_string(d.type);
  } else if (!d.isReply) {
    out = d.message->name;
  }
  // Fields that were not read are printed with their defaults and no mark of their own; the "[ends
  // at" part is what tells where real values stop.
  for (const Field& f : d.fields)
    out += (out.empty() ? "" : " ") + std::string(f.desc->name) + "=" + FormatValueText(*f.desc, f.value, text);
  if (!d.missing.empty()) out += (out.empty() ? "" : " ") + std::string("[ends at ") + d.missing + "]";
  if (d.extra) out += (out.empty() ? "" : " ") + std::string("[+") + std::to_string(d.extra) + " bytes]";
  return out;
}

// Writes the same keys for every message, with null where there is no value, so a consumer need
// not test for a key. code is null when none was read, which keeps that apart from a real code 0.
std::string FormatJson(const Decoded& d, const TextDecoder& text) {
  std::string out = "{\"type\":" + std::to_string(d.type);
  out += ",\"kind\":" + (d.message ? JsonString(KindName(d.message->kind)) : std::string("null"));
  out += ",\"code\":" + (d.hasCode ? std::to_string(d.code) : std::string("null"));
  out += ",\"name\":" + (d.message ? JsonString(d.message->name) : std::string("null"));
  out += std::string(",\"reply\":") + (d.isReply ? "true" : "false");
  // An object keyed by field name, in the description's order; unread fields appear with defaults,
  // so "missing" must be consulted too.
  out += ",\"fields\":" + MembersJson(d.fields, text);
  out += ",\"missing\":" + (d.missing.empty() ? std::string("null") : JsonString(d.missing));
  out += ",\"extra\":" + std::to_string(d.extra) + "}";
  return out;
}

}  // namespace protocol
}  // namespace vq
