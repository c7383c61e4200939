// Where vqctl looks for the service, and which service it is linked to.
//
// The call-center folder is named here without creating it (the utility
// library's lookup creates a missing folder): %VQ_DATA_DIR%, else the "data"
// folder beside vqctl, as the service beside it names it. The pipe is the
// one the call-center library opens for the channel in that folder.
//
// LinkWatch stands between the client library and the call-center library:
// every incoming message's descriptor names the connection it came on and
// the process at its other end, so the watch knows the service's process
// id, says when a link comes up (or comes back on a new connection), and
// when the service's process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct ICallCenter;

namespace vqctl {

struct Target {
  std::string folder;  // the call-center folder
  std::string pipe;    // the pipe of the channel in it
};
Target ServiceTarget(const std::string& channel);
bool FolderExists(const std::string& folder);

class LinkWatch {
 public:
  // up: a link to process pid came up; !up: that process ended.
  using Report = std::function<void(bool up, uint32_t pid)>;
  explicit LinkWatch(Report report = nullptr);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Starts the call-center library for the channel in folder; null with
  // *detail set when it does not start. The object lives as long as the watch.
  ICallCenter* Start(const std::string& channel, const std::string& folder, std::string* detail);
  // The process id of the service last heard from; 0 before any message.
  uint32_t ServicePid() const;

 private:
  class Center;
  std::unique_ptr<Center> center_;
  Report report_;
};

// The process id of the service whose control window belongs to a
// VqCoreService.exe in vqctl's own folder (the one a deployment runs); 0
// when there is none.
uint32_t ServicePidBeside();

}  // namespace vqctl
