// vqctl's playback group: the playback commands through the client
// library's typed calls, and probes that send fields of one's own (any code
// with `cmd`, a short item image, a data length that disagrees with the
// data) as bytes, with their replies decoded by the protocol description.
//
//   (vqctl play -h lists the commands and their options)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_group.h"
#include "message_payload.h"
#include "vq/client.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::kMaxPayloadBytes;
using vqctl::OptionDesc;
using vqctl::ValueKind;

uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::string Quoted(const std::string& text) { return vq::protocol::QuotedText(text, vqctl::PayloadText()); }

// The media information record as one line, in the order it travels.
std::string MediaInfoText(const vq::MediaInfo& m) {
  std::string list;
  for (uint32_t item : m.list16) list += (list.empty() ? "" : ",") + std::to_string(item);
  const std::pair<const char*, uint32_t> head[] = {
      {"word17", m.word17}, {"word21", m.word21}, {"percent", m.percent}, {"second", m.second},
      {"word19", m.word19}, {"word4", m.word4},   {"word5", m.word5}};
  std::string text;
  for (const auto& [name, value] : head)
    text += (text.empty() ? "" : " ") + std::string(name) + "=" + std::to_string(value);
  text += " block3=[" + vqctl::HexBytes(m.block3.data(), m.block3.size()) + "] flag2=" + std::to_string(m.flag2) +
          " word1=" + std::to_string(m.word1) + " word15=" + std::to_string(m.word15) + " list16=[" + list + "]";
  const std::pair<const char*, uint32_t> tail[] = {
      {"word14", m.word14}, {"word12", m.word12}, {"word13", m.word13}, {"word10", m.word10}, {"word11", m.word11}};
  for (const auto& [name, value] : tail) text += " " + std::string(name) + "=" + std::to_string(value);
  return text + " text9=" + Quoted(m.text9) + " text7=" + Quoted(m.text7) + " text6=" + Quoted(m.text6) +
         " text8=" + Quoted(m.text8);
}

vqctl::Json MediaInfoJson(const vq::MediaInfo& m) {
  const auto text = [](const std::string& bytes) { return vq::protocol::DecodeText(bytes, vqctl::PayloadText()); };
  return vqctl::Json{
      {"word17", m.word17},     {"word21", m.word21},
      {"percent", m.percent},   {"second", m.second},
      {"word19", m.word19},     {"word4", m.word4},
      {"word5", m.word5},       {"block3", vq::HexText(m.block3.data(), m.block3.size(), vq::HexCase::kLower)},
      {"flag2", m.flag2},       {"word1", m.word1},
      {"word15", m.word15},     {"list16", m.list16},
      {"word14", m.word14},     {"word12", m.word12},
      {"word13", m.word13},     {"word10", m.word10},
      {"word11", m.word11},     {"text9", text(m.text9)},
      {"text7", text(m.text7)}, {"text6", text(m.text6)},
      {"text8", text(m.text8)}};
}

const std::vector<vqctl::CommandDesc>& Commands() {
  static const std::vector<vqctl::CommandDesc> kCommands = {
      {"play cmd",
       "any playback code, the fields as bytes in the\norder given",
       {{"CODE", ValueKind::kNumber, "N"}},
       {{"--u32", ValueKind::kNumber, "N", 0, vqctl::kUInt32Max, false, true},
        {"--byte", ValueKind::kNumber, "N", 0, 255, false, true},
        {"--float", ValueKind::kFloat, "F", 0, 0, false, true},
        {"--str", ValueKind::kText, "T", 0, kMaxPayloadBytes, false, true},
        {"--hex", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes, false, true}}},
      {"play set-volume", "command 10 with a float", {{"F", ValueKind::kFloat, "F"}}, {}},
      {"play item",
       "command 3: SubmitItem with an empty item and the\ntag; --image-bytes or --fill send an image of\nthat size and byte instead",
       {},
       {{"--tag", ValueKind::kNumber, "N"},
        {"--image-bytes", ValueKind::kNumber, "N", 0, kMaxPayloadBytes - 8},
        {"--fill", ValueKind::kNumber, "BYTE", 0, 255}}},
      {"play media-info", "command 20, the record decoded", {}, {}},
      {"play data",
       "command 4098 with a data block; --length sends\na length of its own",
       {{"FIRST", ValueKind::kNumber, "N"}, {"HEX", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes}},
       {{"--length", ValueKind::kNumber, "N", vqctl::kInt32Min, vqctl::kInt32Max}}},
  };
  return kCommands;
}

int RunPlayback(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  const vqctl::CommandDesc* desc = vqctl::ParseGroupCommand(Commands(), "play", args, &parsed, &exitCode);
  if (!desc) return exitCode;
  const std::string command = std::string(desc->name).substr(5);
  vq::Client* client = connection.Client();
  const bool probe = command == "cmd" ||
                     (command == "item" && (parsed.Has("--image-bytes") || parsed.Has("--fill"))) ||
                     (command == "data" && parsed.Has("--length"));
  if (!probe && !client) return vqctl::ReportFailure(vq::ClientError::kNotOpen, 0, "");

  if (command == "set-volume") return vqctl::PrintOutcome(client->SetVolume(parsed.Find("F")->real));
  if (command == "item" && !probe)
    return vqctl::PrintOutcome(client->SubmitItem(vq::ItemRecord(),
                                                  static_cast<uint32_t>(parsed.Number("--tag", 0))));
  if (command == "data" && !probe)
    return vqctl::PrintOutcome(client->Request4098(static_cast<uint32_t>(parsed.Number("FIRST", 0)),
                                                   parsed.Find("HEX")->bytes));
  if (command == "media-info") {
    const vq::Result<vq::MediaInfo> info = client->QueryMediaInfo();
    if (!info) return vqctl::ReportFailure(info);
    if (vqctl::TheSettings().json) vqctl::PrintJson({{"media_info", MediaInfoJson(info.value)}});
    else std::printf("media-info %s\n", MediaInfoText(info.value).c_str());
    return vqctl::kExitOk;
  }

  // Probes: the fields as given, in the payload encoding, sent as bytes.
  MessageWriter payload;
  uint32_t code = 0;
  if (command == "cmd") {
    code = static_cast<uint32_t>(parsed.Number("CODE", 0));
    payload.WriteUInt32(code);
    uint64_t length = 4;
    for (const vqctl::Value& field : parsed.Values()) {
      const std::string name = field.desc->name;
      length += name == "--byte"  ? 1
                : name == "--str" ? field.text.size() + 1
                : name == "--hex" ? field.bytes.size()
                : name == "CODE"  ? 0
                                  : 4;
    }
    if (length > static_cast<uint64_t>(kMaxPayloadBytes))
      return vqctl::UsageError(*desc, "the fields come to " + std::to_string(length) +
                                          " bytes, more than the link carries");
    for (const vqctl::Value& field : parsed.Values()) {
      const std::string name = field.desc->name;
      if (name == "--u32") payload.WriteUInt32(static_cast<uint32_t>(field.number));
      else if (name == "--byte") payload.WriteByte(static_cast<uint8_t>(field.number));
      else if (name == "--float") payload.WriteUInt32(FloatBits(field.real));
      else if (name == "--str") payload.WriteString(field.text.c_str());
      else if (name == "--hex") payload.WriteBytes(field.bytes.data(), static_cast<uint32_t>(field.bytes.size()));
    }
  } else if (command == "item") {
    code = 3;
    const uint32_t imageBytes = static_cast<uint32_t>(parsed.Number("--image-bytes", 8748));
    payload.WriteUInt32(code);
    payload.Reserve(imageBytes);
    std::memset(payload.Cursor(), static_cast<int>(parsed.Number("--fill", 0)), imageBytes);
    payload.Advance(imageBytes);
    if (parsed.Has("--tag")) payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("--tag", 0)));
  } else {  // data with a length of its own
    const std::vector<uint8_t>& data = parsed.Find("HEX")->bytes;
    code = 4098;
    payload.WriteUInt32(code);
    payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("FIRST", 0)));
    payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("--length", 0)));
    payload.WriteBytes(data.data(), static_cast<uint32_t>(data.size()));
  }
  // Sent as a request, so vqctl returns once the service has handled it.
  const std::vector<uint8_t> bytes(payload.Data(), payload.Data() + payload.Length());
  return vqctl::SendRaw(connection, MSG_PLAYBACK, bytes);
}

const vqctl::GroupRegistration kRegistration({"play", "play COMMAND ...   playback commands", RunPlayback,
                                              &Commands()});

}  // namespace
