// vqctl's capture commands: a link capture (.vqcap, msgcenter/capture_format.h)
// read back as a transcript, and the client's side of it sent again.
//
//   vqctl decode FILE [--json]   one line (or JSON object) per message
//   vqctl replay FILE [--pace]   the client's messages, in order, to the
//                                running service; each reply that differs
//                                from the recorded one is reported
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture_format.h"
#include "capture_text.h"
#include "command_group.h"
#include "protocol.h"

namespace {

// Every record of the file; false, after the records before it, at a
// damaged or truncated record or a file that is no capture.
bool ReadCapture(const std::string& path, std::vector<capture::Record>* records, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  capture::Reader reader(bytes.data(), bytes.size());
  capture::Header header;
  if (!reader.ReadHeader(&header, error)) return false;
  capture::Record record;
  capture::Reader::Result result;
  while ((result = reader.Next(&record, error)) == capture::Reader::kRecord) records->push_back(record);
  return result == capture::Reader::kEnd;
}

int Usage(const char* command, const std::string& message) {
  std::fprintf(stderr, "vqctl %s: %s\nusage: vqctl %s FILE [%s]\n", command, message.c_str(), command,
               std::string(command) == "decode" ? "--json" : "--pace");
  return vqctl::kExitUsage;
}

int RunDecode(const std::vector<std::string>& args, vqctl::Connection&) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--json"))
    return Usage("decode", "a capture file is required");
  const bool json = args.size() == 2;
  std::vector<capture::Record> records;
  std::string error;
  const bool whole = ReadCapture(args[0], &records, &error);
  for (const capture::Record& record : records)
    std::printf("%s\n", (json ? vqctl::CaptureRecordJson(record) : vqctl::CaptureRecordText(record)).c_str());
  std::fflush(stdout);
  if (!whole) {
    std::fprintf(stderr, "vqctl decode: %s: %s\n", args[0].c_str(), error.c_str());
    return vqctl::kExitFailed;
  }
  return vqctl::kExitOk;
}

int RunReplay(const std::vector<std::string>& args, vqctl::Connection& connection) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--pace"))
    return Usage("replay", "a capture file is required");
  const bool pace = args.size() == 2;
  std::vector<capture::Record> records;
  std::string error;
  if (!ReadCapture(args[0], &records, &error)) {
    std::fprintf(stderr, "vqctl replay: %s: %s (nothing sent)\n", args[0].c_str(), error.c_str());
    return vqctl::kExitUsage;
  }
  const std::vector<capture::Record> messages = vqctl::ClientMessages(records);
  const auto start = std::chrono::steady_clock::now();
  int differing = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const capture::Record& recorded = messages[i];
    if (pace)
      std::this_thread::sleep_until(start + std::chrono::microseconds(recorded.timeMicros - messages[0].timeMicros));
    const vqctl::SendResult result = connection.Send(recorded.type, recorded.payload, recorded.request);
    if (result.status != VQ_S_OK) {
      std::fprintf(stderr, "vqctl replay: message %zu (type %u) not delivered (status 0x%08X)\n", i + 1,
                   static_cast<unsigned>(recorded.type), static_cast<unsigned>(result.status));
      return vqctl::kExitNoService;
    }
    if (!recorded.request) continue;
    const std::string difference = vqctl::ReplyDifference(recorded, result.hasReply, result.reply);
    if (difference.empty()) continue;
    ++differing;
    std::printf("differs: message %zu %s: %s\n", i + 1, vqctl::CaptureRecordText(recorded).c_str(),
                difference.c_str());
  }
  std::printf("replayed %zu messages, %d replies differ\n", messages.size(), differing);
  std::fflush(stdout);
  return differing ? vqctl::kExitFailed : vqctl::kExitOk;
}

const vqctl::GroupRegistration kDecode(
    {"decode", "decode FILE [--json]          a link capture as one line (or JSON object) per message",
     RunDecode, 0, nullptr, /*offline=*/true});
const vqctl::GroupRegistration kReplay(
    {"replay", "replay FILE [--pace]          send a capture's client messages again; exit 1 when a reply differs",
     RunReplay, 0, nullptr});

}  // namespace
