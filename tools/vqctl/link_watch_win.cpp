/*
 * Works out which data folder and pipe vqctl should use, and follows which service process it is
 * linked to. Center passes calls through to the call-center library but puts itself in as the
 * message callback in OpenChannel. OnMessage then reads the peer's process id, reports a new link
 * and hands the message on. Watch gives the process handle to a second thread, whose WatchLoop
 * reports the end of the process. ServicePidBeside needs no link: it searches the open windows.
 */
#include "link_watch_win.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/find_service_window_win.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "vq/callcenter.h"
#include "vq/process_image_win.h"

namespace vqctl {
namespace {

std::string ProgramFolder() {
  char path[MAX_PATH] = "";
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // GetModuleFileNameA returns 0 on failure and the full buffer size when the path was cut. Both
  // leave the path empty here, and the folder becomes ".".
  std::string folder(path, n < MAX_PATH ? n : 0);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? "." : folder.substr(0, slash);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ImageFolderOf(DWORD pid) {
  const std::string image = vq::ImagePathOf(pid);
  if (image.empty()) return "";
  const size_t slash = image.find_last_of("\\/");
  return slash == std::string::npos ? "" : image.substr(0, slash);
}

}  // namespace

Target ServiceTarget(const std::string& channel) {
  char value[MAX_PATH] = "";
  // The result is 0 when the variable is unset or empty, and the size needed when the value does
  // not fit. Both cases fall back to the data folder beside the program.
  const DWORD n = GetEnvironmentVariableA("VQ_DATA_DIR", value, MAX_PATH);
  Target target;
  target.folder = n > 0 && n < MAX_PATH ? std::string(value, n) : ProgramFolder() + "\\data";
  target.pipe = relayhub::PipeNameFor(channel.c_str(), target.folder.c_str());
  return target;
}

bool FolderExists(const std::string& folder) {
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The call-center object handed to the client library: every call goes to
// the library's own object; the message callback is wrapped to read the
// descriptors first.
class LinkWatch::Center : public ICallCenter, public IMessageCallBack {
 public:
  Center(ICallCenter* inner, Report report) : inner_(inner), report_(std::move(report)) {}
  ~Center() {
    // The flag is set before the event, so the woken loop sees it and ends. The thread is joined
    // before wake_ is closed because it waits on that handle.
    stopping_ = true;
    SetEvent(wake_);
    if (watcher_.joinable()) watcher_.join();
    CloseHandle(wake_);
  }

  uint32_t Pid() const { return pid_; }

  // ICallCenter and IMessageCallBack share QueryInterface, AddRef, Release:
  // the object is owned by the watch, the counts are not used.
  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override {
    if (iid == kIID_IUnknown || iid == kIID_IMessageCallBack) {
      *out = static_cast<IMessageCallBack*>(this);
      return VQ_S_OK;
    }
    *out = nullptr;
    return VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }

  VqResult VQ_STDCALL Reserved3() override { return inner_->Reserved3(); }
  VqResult VQ_STDCALL Reserved4() override { return inner_->Reserved4(); }
  VqResult VQ_STDCALL Reserved5() override { return inner_->Reserved5(); }
  VqResult VQ_STDCALL Reserved6() override { return inner_->Reserved6(); }
  VqResult VQ_STDCALL Reserved7() override { return inner_->Reserved7(); }
  VqResult VQ_STDCALL Reserved8() override { return inner_->Reserved8(); }
  VqResult VQ_STDCALL Reserved9() override { return inner_->Reserved9(); }
  IChannel* VQ_STDCALL OpenChannel(uint32_t endpoint, uint32_t reserved, IMessageCallBack* callback,
                                   uint32_t flags) override {
    // Stored before the inner call, so a message that arrives while the channel is being opened
    // already finds its receiver.
    callback_ = callback;
    return inner_->OpenChannel(endpoint, reserved, static_cast<IMessageCallBack*>(this), flags);
  }
  VqResult VQ_STDCALL Reserved11() override { return inner_->Reserved11(); }
  VqResult VQ_STDCALL CloseChannel(IChannel* channel) override { return inner_->CloseChannel(channel); }
  VqResult VQ_STDCALL Reserved13() override { return inner_->Reserved13(); }
  VqResult VQ_STDCALL Reserved14() override { return inner_->Reserved14(); }
  VqResult VQ_STDCALL Reserved15() override { return inner_->Reserved15(); }
  VqResult VQ_STDCALL Reserved16() override { return inner_->Reserved16(); }
  VqResult VQ_STDCALL Reserved17() override { return inner_->Reserved17(); }
  uint8_t* VQ_STDCALL AllocBuffer(uint32_t size) override { return inner_->AllocBuffer(size); }
  void VQ_STDCALL FreeBuffer(uint8_t* buffer) override { inner_->FreeBuffer(buffer); }

  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    MessageDescriptor* descriptor = nullptr;
    // The library's own descriptor fields (relayhub.h): the peer's process
    // id and the connection's serial number.
    if (message && message->GetDescriptor(&descriptor) == VQ_S_OK && descriptor &&
        descriptor->libraryFields[0] == relayhub::kDescriptorMagic) {
      const uint32_t pid = descriptor->libraryFields[3];
      const uint32_t serial = descriptor->libraryFields[4];
      bool linked = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // The serial number, not the process id, decides what is a new link: serials 7, 7, 8 from
        // one process report two links, as the third message came on a new connection.
        if (pid != 0 && serial != serial_) {
          serial_ = serial;
          pid_ = pid;
          linked = true;
          Watch(pid);
        }
      }
      // Reported after lock_ is released, so a slow callback does not hold up WatchLoop, and
      // before the message is passed on.
      if (linked && report_) report_(true, pid);
    }
    return callback_ ? callback_->OnMessage(message) : VQ_S_OK;
  }

 private:
  // Waits on the service's process, on a thread of its own, and reports its end.
  void Watch(uint32_t pid) {
    // OnMessage calls this with lock_ held. SYNCHRONIZE is the access right that waiting for a
    // process to exit needs.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return;
    if (watched_) CloseHandle(watched_);
    watched_ = process;
    // Makes the loop pick up the new handle. The event stays set until a wait takes it, so the
    // signal is not lost if the thread is not waiting yet.
    SetEvent(wake_);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { WatchLoop(); });
  }

  void WatchLoop() {
    while (!stopping_) {
      HANDLE process = nullptr;
      uint32_t pid = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        process = watched_;
        pid = pid_;
      }
      HANDLE handles[2] = {wake_, process};
      // Without a process just wake_ is waited on. It stands first, so when both are signalled the
      // wait returns its index, and the loop looks at stopping_ and watched_ again.
      const DWORD waited = WaitForMultipleObjects(process ? 2 : 1, handles, FALSE, INFINITE);
      if (waited != WAIT_OBJECT_0 + 1) continue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (watched_ != process) continue;  // a new link came in the meantime
        CloseHandle(watched_);
        // An exited process stays signalled, so keeping its handle here would report the same end
        // over and over.
        watched_ = nullptr;
      }
      if (report_) report_(false, pid);
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (watched_) CloseHandle(watched_);
    watched_ = nullptr;
  }

  ICallCenter* const inner_;
  const Report report_;
  IMessageCallBack* callback_ = nullptr;
  std::mutex lock_;
  uint32_t serial_ = 0;
  std::atomic<uint32_t> pid_{0};
  HANDLE watched_ = nullptr;
  HANDLE wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

LinkWatch::LinkWatch(Report report) : report_(std::move(report)) {}
LinkWatch::~LinkWatch() = default;

ICallCenter* LinkWatch::Start(const std::string& channel, const std::string& folder, std::string* detail) {
  ICallCenter* inner = RS_InitializeCallCenter(channel.c_str(), folder.c_str(), kCallCenterVersion);
  if (!inner) {
    *detail = "the call-center library did not start (folder " + folder + ")";
    return nullptr;
  }
  // center_ owns the object returned, so the caller must not delete it, and another successful
  // Start destroys it.
  center_ = std::make_unique<Center>(inner, report_);
  return center_.get();
}

uint32_t LinkWatch::ServicePid() const { return center_ ? center_->Pid() : 0; }

namespace {

struct BesideSearch {
  std::string folder;  // lower case
  DWORD pid = 0;
};

// TRUE goes on to the next window and FALSE ends the search. MatchServiceWindow also answers FALSE
// for a match, so any other result from it means the window is skipped.
BOOL CALLBACK MatchServiceBeside(HWND window, LPARAM param) {
  BesideSearch& search = *reinterpret_cast<BesideSearch*>(param);
  ServiceWindowSearch one = {0, nullptr};
  if (MatchServiceWindow(window, reinterpret_cast<LPARAM>(&one)) != FALSE) return TRUE;  // not one
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (Lower(ImageFolderOf(owner)) != search.folder) return TRUE;
  search.pid = owner;
  return FALSE;
}

}  // namespace

uint32_t ServicePidBeside() {
  BesideSearch search;
  search.folder = Lower(ProgramFolder());
  // EnumWindows returns FALSE when the callback stops it as well as on failure, so the answer is
  // read from search.pid, which stays 0 without a match.
  EnumWindows(MatchServiceBeside, reinterpret_cast<LPARAM>(&search));
  return search.pid;
}

}  // namespace vqctl
