// vqctl's download group: the download commands by name with typed
// arguments, and the decoder of download events (message type 1).
//
//   vqctl download start --sign F,S [--text1 T] [--number1 N] [--number2 N]
//                        [--number3 N] [--number4 N] [--flag 0|1] [--text2 T]
//   vqctl download stop --sign F,S [--text T]
//   vqctl download delete --sign F,S
//   vqctl download info --sign F,S [--text T]
//   vqctl download stop-all
//   vqctl download set-window --window N
//   vqctl download call-ex [--hex BYTES]
//   vqctl download cmd CODE [--hex BYTES]      any code with raw fields
//
// Fields left out are sent with the values the service would use for a
// payload that ends early (number 3: 4, everything else 0 or empty), so a
// full payload is always sent.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command_group.h"
#include "payload_text.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::AtEnd;
using vqctl::Quoted;
using vqctl::ReadSignText;

struct Options {
  std::map<std::string, std::string> values;
  std::string error;
};

// "--name value" pairs; every name must be one of allowed.
Options ParseOptions(const std::vector<std::string>& args, size_t from,
                     const std::vector<std::string>& allowed) {
  Options options;
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool known = false;
    for (const std::string& a : allowed) known = known || name == "--" + a;
    if (!known) {
      options.error = "unknown option " + name;
      return options;
    }
    if (i + 1 >= args.size()) {
      options.error = "missing value for " + name;
      return options;
    }
    options.values[name.substr(2)] = args[i + 1];
  }
  return options;
}

bool ParseSign(const std::string& text, uint32_t* first, uint32_t* second) {
  const size_t comma = text.find(',');
  return comma != std::string::npos && vqctl::ParseUInt32(text.substr(0, comma), first) &&
         vqctl::ParseUInt32(text.substr(comma + 1), second);
}

// Appends the options' fields in order; false (with a message) on a bad value.
class PayloadBuilder {
 public:
  PayloadBuilder(uint32_t code, const Options& options) : options_(options) {
    payload.WriteUInt32(code);
  }
  bool Sign() {
    uint32_t first = 0, second = 0;
    auto it = options_.values.find("sign");
    if (it == options_.values.end()) return Fail("--sign F,S is required");
    if (!ParseSign(it->second, &first, &second)) return Fail("bad --sign " + it->second);
    payload.WriteUInt32(first);
    payload.WriteUInt32(second);
    return true;
  }
  bool Number(const std::string& name, uint32_t fallback) {
    uint32_t value = fallback;
    auto it = options_.values.find(name);
    if (it != options_.values.end() && !vqctl::ParseUInt32(it->second, &value))
      return Fail("bad --" + name + " " + it->second);
    payload.WriteUInt32(value);
    return true;
  }
  bool Flag(const std::string& name) {
    uint32_t value = 0;
    auto it = options_.values.find(name);
    if (it != options_.values.end() && (!vqctl::ParseUInt32(it->second, &value) || value > 255))
      return Fail("bad --" + name + " " + it->second);
    payload.WriteByte(static_cast<uint8_t>(value));
    return true;
  }
  bool Text(const std::string& name) {
    auto it = options_.values.find(name);
    payload.WriteString(it == options_.values.end() ? "" : it->second.c_str());
    return true;
  }
  bool Hex(const std::string& name) {
    auto it = options_.values.find(name);
    if (it == options_.values.end()) return true;
    std::vector<uint8_t> bytes;
    if (!vqctl::ParseHex(it->second, &bytes)) return Fail("bad --" + name + " " + it->second);
    payload.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  }
  bool Fail(const std::string& message) {
    std::fprintf(stderr, "vqctl download: %s\n", message.c_str());
    return false;
  }

  MessageWriter payload;

 private:
  const Options& options_;
};

std::string DecodeDownloadEvent(uint32_t code, const uint8_t* fields, uint32_t length) {
  MessageReader r(fields, length);
  std::string sign, sign2, text;
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  bool ok = false;
  std::string out;
  switch (code) {
    case 1:
      ok = ReadSignText(r, &sign) && r.ReadString(text) && r.ReadUInt32(v1) && AtEnd(r);
      out = "sign=" + sign + " text=" + Quoted(text) + " value=" + std::to_string(v1);
      break;
    case 2:
      ok = ReadSignText(r, &sign) && AtEnd(r);
      out = "sign=" + sign;
      break;
    case 3:
      ok = ReadSignText(r, &sign) && r.ReadUInt32(v1) && AtEnd(r);
      out = "sign=" + sign + " value=" + std::to_string(v1);
      break;
    case 4:
      ok = ReadSignText(r, &sign) && r.ReadUInt32(v1) && r.ReadUInt32(v2) && r.ReadUInt32(v3) &&
           AtEnd(r);
      out = "sign=" + sign + " values=" + std::to_string(v1) + "," + std::to_string(v2) + "," +
            std::to_string(v3);
      break;
    case 5:
      // Code 5 carries two events: a lone Sign, or two Signs and a text.
      if (length == 8) {
        ok = ReadSignText(r, &sign);
        out = "sign=" + sign;
      } else {
        ok = ReadSignText(r, &sign) && ReadSignText(r, &sign2) && r.ReadString(text) && AtEnd(r);
        out = "sign=" + sign + " sign2=" + sign2 + " text=" + Quoted(text);
      }
      break;
    default:
      return "unknown download event";
  }
  return ok ? out : "malformed download event";
}

void PrintResult(const vqctl::SendResult& result, uint32_t code) {
  vqctl::PrintSendResult(result);
  if (!result.hasReply) return;
  if (code == 5 && result.reply.size() == 1) {
    std::printf("result byte %u\n", result.reply[0]);
  } else if (code == 8) {
    MessageReader r(result.reply.data(), static_cast<uint32_t>(result.reply.size()));
    uint32_t number = 0;
    std::string text;
    if (r.ReadUInt32(number) && r.ReadString(text) && AtEnd(r))
      std::printf("number %u text %s\n", number, Quoted(text).c_str());
    else
      std::printf("malformed resource information\n");
  }
}

const char kUsage[] =
    "download start --sign F,S [--text1 T] [--number1 N] [--number2 N] [--number3 N]\n"
    "               [--number4 N] [--flag 0|1] [--text2 T]   start a download (command 5)\n"
    "download stop --sign F,S [--text T]                      stop a download (6)\n"
    "download delete --sign F,S                               delete a resource (7)\n"
    "download info --sign F,S [--text T]                      resource information (8)\n"
    "download stop-all                                        stop every download (10)\n"
    "download set-window --window N                           the client's window (11)\n"
    "download call-ex [--hex BYTES]                           an opaque block (13)\n"
    "download cmd CODE [--hex BYTES]                          any code with raw fields";

int RunDownload(const std::vector<std::string>& args, vqctl::Connection& connection) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vqctl %s\n", kUsage);
    return vqctl::kExitUsage;
  }
  const std::string& command = args[0];
  struct Layout {
    const char* name;
    uint32_t code;
    std::vector<std::string> options;
  };
  static const Layout kLayouts[] = {
      {"start", 5, {"sign", "text1", "number1", "number2", "number3", "number4", "flag", "text2"}},
      {"stop", 6, {"sign", "text"}},
      {"delete", 7, {"sign"}},
      {"info", 8, {"sign", "text"}},
      {"stop-all", 10, {}},
      {"set-window", 11, {"window"}},
      {"call-ex", 13, {"hex"}},
  };
  uint32_t code = 0;
  size_t from = 1;
  std::vector<std::string> allowed;
  if (command == "cmd") {
    if (args.size() < 2 || !vqctl::ParseUInt32(args[1], &code)) {
      std::fprintf(stderr, "vqctl download cmd: a command code is required\n");
      return vqctl::kExitUsage;
    }
    from = 2;
    allowed = {"hex"};
  } else {
    const Layout* layout = nullptr;
    for (const Layout& l : kLayouts)
      if (command == l.name) layout = &l;
    if (!layout) {
      std::fprintf(stderr, "vqctl download: unknown command %s\n", command.c_str());
      return vqctl::kExitUsage;
    }
    code = layout->code;
    allowed = layout->options;
  }
  const Options options = ParseOptions(args, from, allowed);
  if (!options.error.empty()) {
    std::fprintf(stderr, "vqctl download %s: %s\n", command.c_str(), options.error.c_str());
    return vqctl::kExitUsage;
  }

  PayloadBuilder p(code, options);
  bool ok = true;
  switch (command == "cmd" ? 0 : code) {
    case 5:
      ok = p.Sign() && p.Text("text1") && p.Number("number1", 0) && p.Number("number2", 0) &&
           p.Number("number3", 4) && p.Number("number4", 0) && p.Flag("flag") && p.Text("text2");
      break;
    case 6:
    case 8:
      ok = p.Sign() && p.Text("text");
      break;
    case 7:
      ok = p.Sign();
      break;
    case 11:
      ok = p.Number("window", 0);
      break;
    case 10:
      break;
    default:  // 13 and raw codes
      ok = p.Hex("hex");
      break;
  }
  if (!ok) return vqctl::kExitUsage;

  // Every command waits for the service to have handled it; only 5 and 8 reply.
  const vqctl::SendResult result = connection.Send(MSG_DOWNLOAD, vqctl::PayloadBytes(p.payload), true);
  PrintResult(result, code);
  return vqctl::ExitCodeFor(result);
}

const vqctl::GroupRegistration kRegistration(
    {"download", kUsage, RunDownload, MSG_DOWNLOAD, DecodeDownloadEvent});

}  // namespace
