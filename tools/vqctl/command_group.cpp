#include "command_group.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "message_payload.h"

namespace vqctl {
namespace {
// A function-local table: groups register from static initialisers in other
// files, whose order is not defined.
std::vector<CommandGroup>& Groups() {
  static std::vector<CommandGroup> groups;
  return groups;
}
}  // namespace

GroupRegistration::GroupRegistration(const CommandGroup& group) { Groups().push_back(group); }

const std::vector<CommandGroup>& RegisteredGroups() { return Groups(); }

const CommandGroup* FindGroup(const std::string& name) {
  for (const CommandGroup& group : Groups())
    if (name == group.name) return &group;
  return nullptr;
}

EventDecoder FindEventDecoder(uint32_t type) {
  for (const CommandGroup& group : Groups())
    if (group.eventType != 0 && group.eventType == type && group.decodeEvent)
      return group.decodeEvent;
  return nullptr;
}

std::string FormatEvent(uint32_t type, const uint8_t* payload, uint32_t length) {
  std::string line = "event type=" + std::to_string(type);
  MessageReader reader(payload, length);
  uint32_t code = 0;
  if (reader.ReadUInt32(code)) {
    line += " code=" + std::to_string(code);
    if (EventDecoder decode = FindEventDecoder(type)) {
      const std::string fields = decode(code, reader.Cursor(), reader.Remaining());
      if (!fields.empty()) line += " " + fields;
    }
  } else {
    line += " code=none";
  }
  line += " hex=" + HexBytes(payload, length);
  return line;
}

void PrintSendResult(const SendResult& result) {
  std::printf("status 0x%08X\n", static_cast<unsigned>(result.status));
  if (result.hasReply) std::printf("reply %s\n", HexBytes(result.reply).c_str());
  else std::printf("no reply\n");
  std::fflush(stdout);
}

int ExitCodeFor(const SendResult& result) {
  return result.status == VQ_S_OK ? kExitOk : kExitNoService;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      if (high >= 0) return false;  // a lone digit before a separator
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return high < 0;
}

bool ParseUInt32(const std::string& text, uint32_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (*end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace vqctl
