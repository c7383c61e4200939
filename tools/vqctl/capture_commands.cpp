// vqctl's capture commands: a link capture (.vqcap, msgcenter/capture_format.h)
// read back as a transcript, and the client's side of it sent again.
//
//   vqctl decode FILE [--json]   one line (or JSON object) per message, then on
//                                standard error how the capture ended when it
//                                ended abruptly or at a failed write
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
// damaged or truncated record or a file that is no capture. *note says how a
// whole capture ended when that is worth saying (capture::EndNote).
bool ReadCapture(const std::string& path, std::vector<capture::Record>* records, std::string* error,
                 std::string* note) {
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
  if (result != capture::Reader::kEnd) return false;
  *note = capture::EndNote(reader);
  return true;
}

using vqctl::ValueKind;

// A file name as the system takes it.
constexpr int64_t kMaxPath = 32767;

// decode and replay: each a group of its one command.
const std::vector<vqctl::CommandDesc>& DecodeCommands() {
  static const std::vector<vqctl::CommandDesc> kCommands = {
      {"decode",
       "a link capture as one line (or JSON object) per message",
       {{"FILE", ValueKind::kText, "FILE", 1, kMaxPath}},
       {},
       vqctl::kCodePageOption | vqctl::kJsonOption}};
  return kCommands;
}

const std::vector<vqctl::CommandDesc>& ReplayCommands() {
  static const std::vector<vqctl::CommandDesc> kCommands = {
      {"replay",
       "send a capture's client messages again (--pace: at their\nrecorded intervals); exit 1 when a reply differs",
       {{"FILE", ValueKind::kText, "FILE", 1, kMaxPath}},
       {{"--pace", ValueKind::kSwitch, ""}},
       vqctl::kEveryShared}};
  return kCommands;
}

int RunDecode(const std::vector<std::string>& args, vqctl::Connection&) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  if (!vqctl::ParseCommandArgs(DecodeCommands()[0], args, &parsed, &exitCode)) return exitCode;
  const std::string path = parsed.Text("FILE");
  const bool json = parsed.Has("--json");
  std::vector<capture::Record> records;
  std::string error, note;
  const bool whole = ReadCapture(path, &records, &error, &note);
  for (const capture::Record& record : records)
    std::printf("%s\n", (json ? vqctl::CaptureRecordJson(record, vqctl::PayloadText())
                              : vqctl::CaptureRecordText(record, vqctl::PayloadText()))
                            .c_str());
  std::fflush(stdout);
  if (!whole) {
    std::fprintf(stderr, "vqctl decode: %s: %s\n", path.c_str(), error.c_str());
    return vqctl::kExitFailed;
  }
  // Every record was read: how the capture ended is worth a note, not a failure.
  if (!note.empty()) std::fprintf(stderr, "vqctl decode: %s: %s\n", path.c_str(), note.c_str());
  return vqctl::kExitOk;
}

int RunReplay(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  if (!vqctl::ParseCommandArgs(ReplayCommands()[0], args, &parsed, &exitCode)) return exitCode;
  const std::string path = parsed.Text("FILE");
  const bool pace = parsed.Has("--pace");
  std::vector<capture::Record> records;
  std::string error, note;
  if (!ReadCapture(path, &records, &error, &note)) {
    std::fprintf(stderr, "vqctl replay: %s: %s (nothing sent)\n", path.c_str(), error.c_str());
    return vqctl::kExitFailed;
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
    const std::string difference = vqctl::ReplyDifference(recorded, result.hasReply, result.reply,
                                                          vqctl::PayloadText());
    if (difference.empty()) continue;
    ++differing;
    if (vqctl::TheSettings().json)
      vqctl::PrintJson({{"differs", i + 1},
                        {"message", vqctl::Json::parse(vqctl::CaptureRecordJson(recorded, vqctl::PayloadText()))},
                        {"difference", difference}});
    else
      std::printf("differs: message %zu %s: %s\n", i + 1,
                  vqctl::CaptureRecordText(recorded, vqctl::PayloadText()).c_str(), difference.c_str());
  }
  if (vqctl::TheSettings().json) vqctl::PrintJson({{"replayed", messages.size()}, {"differing", differing}});
  else std::printf("replayed %zu messages, %d replies differ\n", messages.size(), differing);
  std::fflush(stdout);
  return differing ? vqctl::kExitFailed : vqctl::kExitOk;
}

const vqctl::GroupRegistration kDecode({"decode", "decode FILE [--json]", RunDecode, &DecodeCommands(),
                                        /*offline=*/true});
const vqctl::GroupRegistration kReplay({"replay", "replay FILE [--pace]", RunReplay, &ReplayCommands()});

}  // namespace
