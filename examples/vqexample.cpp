// vqexample: a small client of the service on the client library. It links
// to the service as the main client does, submits an item, sets the volume,
// prints in words the events it receives for a few seconds, and exits. It
// says when the link to the service goes and comes back.
//
//   vqexample [SECONDS]               (default 3; run beside the service, same VQ_DATA_DIR)
//   vqexample --keep-alive [SECONDS]  (default 60) with the launch policy on: the
//                                     library starts the service beside this
//                                     program and starts it again after a crash
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "vq/client.h"
#include "vq/little_endian.h"

namespace {

// The events, in words. Callbacks come on the library's threads, so each
// line is printed whole under a lock.
class PrintingEvents;
bool ApplyState(vq::Client& client, PrintingEvents& events);

class PrintingEvents : public vq::ClientEvents {
 public:
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  void OnServiceStarted() override { Say("event 21: the service has started"); }
  void OnItemSubmitted(uint32_t tag) override { Say("event 20: the service took item " + std::to_string(tag)); }
  void OnPlaybackEvent6(uint32_t value) override { Say("event 6: the engine reports " + std::to_string(value)); }
  void OnMediaInfoEvent(const vq::MediaInfo& info) override {
    Say("event 7: media information, " + std::to_string(info.percent) + "% done");
  }
  void OnServiceLost(const vq::ServiceLoss& loss) override {
    Say("the link to the service went: " + loss.reason + (loss.restarting ? "; starting it again" : ""));
  }
  void OnServiceRestarted(uint32_t pid) override {
    Say("the link is back: the service runs again as process " + std::to_string(pid));
    if (client) ApplyState(*client, *this);  // the new service knows nothing of the old one's state
  }
  void OnServiceGaveUp(const std::string& reason) override { Say("the service is not started again: " + reason); }
  void OnDownloadEvent3(vq::SignWords sign, uint32_t value) override {
    Say("download event 3: resource " + std::to_string(sign.first) + "," + std::to_string(sign.second) +
        " reports " + std::to_string(value));
  }
  void OnUndecodedEvent(uint32_t type, const std::vector<uint8_t>& payload, const std::string& reason) override {
    Say("a message of type " + std::to_string(type) + " (" + std::to_string(payload.size()) +
        " bytes) that is no event: " + reason);
  }
  // Every other event of the engines, by its type and code.
  void OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) override {
    if (length < 4) return;
    const uint32_t code = vq::LoadLE32(payload);
    const bool worded = (type == 2 && (code == 6 || code == 7 || code == 20 || code == 21)) ||
                        (type == 1 && code == 3);
    if (!worded) Say(std::string(type == 2 ? "playback" : "download") + " event " + std::to_string(code));
  }

  vq::Client* client = nullptr;  // set before Open

 private:
  std::mutex lock_;
};

// The state this program keeps in the service: its item and its volume.
bool ApplyState(vq::Client& client, PrintingEvents& events) {
  vq::ItemRecord item;
  item.text0 = "example item";
  const vq::Result<uint32_t> submitted = client.SubmitItem(item, 7);
  events.Say(submitted ? "submitted item 7: the engine answered " + std::to_string(submitted.value)
                       : "could not submit the item: " + submitted.Describe());
  const vq::Result<uint32_t> volume = client.SetVolume(0.5f);
  events.Say(volume ? "set the volume to 0.5: the engine answered " + std::to_string(volume.value)
                    : "could not set the volume: " + volume.Describe());
  return submitted && volume;
}

// The folder this program lies in: the service lies beside it.
std::string ProgramFolder() {
  char path[MAX_PATH] = "";
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string self(path, length < MAX_PATH ? length : 0);
  const size_t slash = self.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  const bool keepAlive = argc > 1 && std::string(argv[1]) == "--keep-alive";
  const int first = keepAlive ? 2 : 1;
  const int seconds = argc > first ? std::atoi(argv[first]) : keepAlive ? 60 : 3;
  if (seconds <= 0 || seconds > 3600 || argc > first + 1) {
    std::fprintf(stderr,
                 "usage: vqexample [--keep-alive] [SECONDS]   (1 to 3600, default 3, 60 with --keep-alive)\n");
    return 2;
  }
  PrintingEvents events;
  // The channel "vqtu" in the call-center folder VQ_DATA_DIR names.
  vq::ClientSettings settings;
  if (keepAlive) settings.launch.servicePath = ProgramFolder() + "\\VqCoreService.exe";
  vq::Client client(settings);
  events.client = &client;
  const vq::Result<vq::Done> opened = client.Open(&events);
  if (!opened) {
    std::fprintf(stderr, "vqexample: %s\n", opened.Describe().c_str());
    return 3;
  }

  // The service may still be starting: ask until it answers, for up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  vq::Result<bool> alive = client.QueryAlive();
  while (!alive.value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alive = client.QueryAlive();
  }
  if (!alive.value) {
    std::fprintf(stderr, "vqexample: %s\n", alive ? "the service is shutting down" : alive.Describe().c_str());
    return 3;
  }
  events.Say("linked to the service");

  const bool applied = ApplyState(client, events);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  client.Close();  // no callback comes after this
  events.Say("done after " + std::to_string(seconds) + " s");
  return applied ? 0 : 1;
}
