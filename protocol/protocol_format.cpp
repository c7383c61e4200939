// Formatting: a decoded message as one line of text or one JSON object.
#include "protocol.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "vq/hex_text.h"

namespace vq {
namespace protocol {

namespace {

std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x" + vq::HexText(&c, 1);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          const uint8_t high = 0, low = c;
          out += "\\u" + vq::HexText(&high, 1, vq::HexCase::kLower) + vq::HexText(&low, 1, vq::HexCase::kLower);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// "[1,2,3]": the same in the text and in JSON.
std::string WordList(const std::vector<uint32_t>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + std::to_string(words[i]);
  return out + "]";
}

std::string Number(const FieldDesc& field, uint32_t number) {
  if (field.display == Display::kHex) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(number));
    return text;
  }
  return std::to_string(number);
}

std::string MembersText(const std::vector<Field>& members) {
  std::string out;
  for (const Field& m : members) out += (out.empty() ? "" : " ") + std::string(m.desc->name) + "=" + FormatValueText(*m.desc, m.value);
  return "{" + out + "}";
}

std::string MembersJson(const std::vector<Field>& members) {
  std::string out;
  for (const Field& m : members)
    out += (out.empty() ? "" : ",") + JsonString(m.desc->name) + ":" + FormatValueJson(*m.desc, m.value);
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

std::string FormatValueText(const FieldDesc& field, const Value& value) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8:
      return Number(field, value.number);
    case FieldType::kI32:
      return std::to_string(value.AsSigned());
    case FieldType::kF32:
      return FloatText(value.AsFloat());
    case FieldType::kString:
    case FieldType::kChars:
      return Quoted(value.text);
    case FieldType::kSign:
      return std::to_string(value.number) + "," + std::to_string(value.second);
    case FieldType::kWords:
    case FieldType::kWordList:
      return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      return "[" + vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kUpper, ' ') + "]";
    case FieldType::kRecord:
      return MembersText(value.members);
  }
  return "?";
}

std::string FormatValueJson(const FieldDesc& field, const Value& value) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8:
      return std::to_string(value.number);
    case FieldType::kI32:
      return std::to_string(value.AsSigned());
    case FieldType::kF32: {
      const float f = value.AsFloat();
      return std::isfinite(f) ? FloatText(f) : JsonString(FloatText(f));
    }
    case FieldType::kString:
    case FieldType::kChars:
      return JsonString(value.text);
    case FieldType::kSign:
      return "[" + std::to_string(value.number) + "," + std::to_string(value.second) + "]";
    case FieldType::kWords:
    case FieldType::kWordList:
      return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      return JsonString(vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kLower));
    case FieldType::kRecord:
      return MembersJson(value.members);
  }
  return "null";
}

std::string FormatText(const Decoded& d) {
  std::string out;
  if (!d.message) {
    if (d.hasCode) out = "unknown code=" + std::to_string(d.code);
    else if (IsCommandType(d.type)) out = "no code";
    else out = "unknown type=" + std::to_string(d.type);
  } else if (!d.isReply) {
    out = d.message->name;
  }
  for (const Field& f : d.fields)
    out += (out.empty() ? "" : " ") + std::string(f.desc->name) + "=" + FormatValueText(*f.desc, f.value);
  if (!d.missing.empty()) out += (out.empty() ? "" : " ") + std::string("[ends at ") + d.missing + "]";
  if (d.extra) out += (out.empty() ? "" : " ") + std::string("[+") + std::to_string(d.extra) + " bytes]";
  return out;
}

std::string FormatJson(const Decoded& d) {
  std::string out = "{\"type\":" + std::to_string(d.type);
  out += ",\"kind\":" + (d.message ? JsonString(KindName(d.message->kind)) : std::string("null"));
  out += ",\"code\":" + (d.hasCode ? std::to_string(d.code) : std::string("null"));
  out += ",\"name\":" + (d.message ? JsonString(d.message->name) : std::string("null"));
  out += std::string(",\"reply\":") + (d.isReply ? "true" : "false");
  out += ",\"fields\":" + MembersJson(d.fields);
  out += ",\"missing\":" + (d.missing.empty() ? std::string("null") : JsonString(d.missing));
  out += ",\"extra\":" + std::to_string(d.extra) + "}";
  return out;
}

}  // namespace protocol
}  // namespace vq
