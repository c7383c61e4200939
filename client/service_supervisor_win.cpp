// The supervisor on Windows: one thread that watches the linked service's
// process handle, gathers how it ended (exit code, whether this client asked,
// the crash's dump) and applies the decision of SupervisorRules: report,
// wait, start the service again, or give up.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "supervisor_rules.h"
#include "vq/process_image_win.h"
#include "vq/sync.h"

namespace vq {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's start in local time as a dump name stamps it (17 digits).
std::string StartStamp(HANDLE process) {
  FILETIME created, exited, kernel, user, local;
  SYSTEMTIME t;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user) || !FileTimeToLocalFileTime(&created, &local) ||
      !FileTimeToSystemTime(&local, &t))
    return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return text;
}

std::vector<std::string> DumpNames(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*.dmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(found.cFileName);
  while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// A running process of the executable at path, opened to be watched; null
// when there is none.
HANDLE FindRunning(const std::string& path, DWORD* pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  const std::string name = FileNameOf(path);
  HANDLE found = nullptr;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry)) {
    // Only a process with this file name can run the executable.
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.szExeFile, -1, name.c_str(), -1) != CSTR_EQUAL)
      continue;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    if (vq::SamePath(vq::ImagePath(process), path)) {
      found = process;
      *pid = entry.th32ProcessID;
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// The client's environment with the policy's entries over it, as a block
// for CreateProcess (names compared in any case, sorted as Windows keeps them).
std::vector<char> EnvironmentBlock(const std::vector<std::string>& overrides) {
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::map<std::string, std::string> entries;  // upper-case name -> "Name=value"
  auto add = [&](const std::string& entry) {
    const size_t equals = entry.find('=', 1);  // "=C:=C:\..." entries begin with '='
    if (equals != std::string::npos) entries[upper(entry.substr(0, equals))] = entry;
  };
  if (char* current = GetEnvironmentStringsA()) {
    for (const char* p = current; *p; p += std::strlen(p) + 1) add(p);
    FreeEnvironmentStringsA(current);
  }
  for (const std::string& entry : overrides) add(entry);
  std::vector<char> block;
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.second.begin(), entry.second.end());
    block.push_back('\0');
  }
  block.push_back('\0');
  return block;
}

class WinSupervisor final : public ServiceSupervisor {
 public:
  WinSupervisor(const LaunchPolicy& policy, ClientEvents* events)
      : policy_(policy), events_(events), rules_(policy), wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WinSupervisor() override {
    {
      vq::Lock guard(lock_);
      stopping_ = true;
    }
    SetEvent(wake_);
    thread_.join();
    if (process_) CloseHandle(process_);
    CloseHandle(wake_);
  }

  // Called for every message: a peer already seen costs a load, no lock.
  void PeerSeen(uint32_t pid) override {
    if (pid == 0 || seenPid_.load(std::memory_order_acquire) == pid) return;
    if (seenPid_.exchange(pid, std::memory_order_acq_rel) != pid) SetEvent(wake_);
  }
  void ShutdownAsked() override {
    vq::Lock guard(lock_);
    ask_.Asked(SeenPid());
  }
  void ShutdownSettled(bool mayHaveBeenTaken) override {
    vq::Lock guard(lock_);
    ask_.Settled(mayHaveBeenTaken, SeenPid());
  }

 private:
  bool Stopping() {
    vq::Lock guard(lock_);
    return stopping_;
  }
  uint32_t SeenPid() { return seenPid_.load(std::memory_order_acquire); }
  // Waits up to ms (INFINITE: no bound) for the watched process to end, a
  // new peer, or the stop. True when the process ended.
  bool Wait(DWORD ms) {
    if (!process_) {
      WaitForSingleObject(wake_, ms);
      return false;
    }
    // The process first: when both are set, its end is taken before a new peer.
    HANDLE handles[2] = {process_, wake_};
    return WaitForMultipleObjects(2, handles, FALSE, ms) == WAIT_OBJECT_0;
  }

  void Watch(HANDLE process, DWORD pid) {
    if (process_) CloseHandle(process_);
    process_ = process;
    pid_ = pid;
    image_ = vq::ImagePath(process);
    stamp_ = StartStamp(process);
  }
  // Starts watching the process a message came from, when it is not the one
  // watched (a service someone else started, or the one this thread started).
  void AdoptSeenPeer() {
    const uint32_t seen = SeenPid();
    if (seen == 0 || seen == pid_ || seen == endedPid_) return;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, seen);
    if (!process) return;
    // A process that has ended can still be opened while others hold a handle.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      CloseHandle(process);
      return;
    }
    Watch(process, seen);
  }

  bool Start(std::string* detail) {
    const std::string folder = FolderOf(policy_.servicePath);
    std::string commandLine = "\"" + policy_.servicePath + "\"";
    std::vector<char> environment = EnvironmentBlock(policy_.environment);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(policy_.servicePath.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, environment.data(), folder.c_str(), &startup,
                        &info)) {
      *detail = "CreateProcess failed on " + policy_.servicePath + ": error " + std::to_string(GetLastError());
      return false;
    }
    CloseHandle(info.hThread);
    Watch(info.hProcess, info.dwProcessId);
    return true;
  }

  ServiceLoss Loss(DWORD exitCode, EndKind kind) {
    ServiceLoss loss;
    loss.processId = pid_;
    loss.exitCode = exitCode;
    loss.crashed = kind == EndKind::kCrash || (kind == EndKind::kAsked && IsExceptionCode(exitCode));
    loss.exceptionCode = loss.crashed ? exitCode : 0;
    loss.asked = kind == EndKind::kAsked;
    loss.replaced = kind == EndKind::kReplaced;
    loss.reason = DescribeEnd(loss.crashed ? EndKind::kCrash : kind, exitCode);
    if (loss.crashed && !image_.empty()) {
      const std::string folder = FolderOf(image_);
      const std::string dump = PickDumpFile(DumpNames(folder), FileNameOf(image_), stamp_);
      if (!dump.empty()) {
        loss.dumpPath = folder + "\\" + dump;
        loss.reason += ", dump " + loss.dumpPath;
      }
    }
    return loss;
  }

  // The watched process ended: report it and apply the rules' answer.
  void Ended() {
    DWORD exitCode = 0;
    GetExitCodeProcess(process_, &exitCode);
    bool asked;
    {
      vq::Lock guard(lock_);
      asked = ask_.EndOf(pid_);
    }
    const EndKind kind = ClassifyEnd(exitCode, asked);
    ServiceLoss loss = Loss(exitCode, kind);
    CloseHandle(process_);
    process_ = nullptr;
    endedPid_ = pid_;
    pid_ = 0;
    awaitingLink_ = 0;
    // The next process may get the same id: its first message must count.
    seenPid_.store(0, std::memory_order_release);
    SupervisorDecision decision = rules_.OnEnd(kind, NowMs());
    loss.restarting = decision.action == SupervisorDecision::Action::kRestart;
    if (events_) events_->OnServiceLost(loss);
    Apply(decision, "");
  }

  // Starts the service after the decision's wait, again while starts fail
  // and the rules allow, and says so when they give up.
  void Apply(SupervisorDecision decision, std::string failure) {
    while (decision.action == SupervisorDecision::Action::kRestart) {
      // A new peer (someone else started the service) or the stop cuts the wait short.
      Wait(decision.delayMs);
      if (Stopping()) return;
      AdoptSeenPeer();
      if (process_) return;
      if (Start(&failure)) {
        awaitingLink_ = pid_;
        return;
      }
      decision = rules_.OnEnd(EndKind::kStartFailed, NowMs());
    }
    if (decision.action != SupervisorDecision::Action::kGiveUp || !events_) return;
    std::string reason = "the service ended unexpectedly or did not start " + std::to_string(policy_.crashLimit) +
                         " times within " + std::to_string(policy_.crashWindowMs) + " ms: not starting it again";
    if (!failure.empty()) reason += " (last: " + failure + ")";
    events_->OnServiceGaveUp(reason);
  }

  // With a launch policy: the service already linked or running from that
  // executable, else, after the short wait, a new one.
  void FirstStart() {
    const uint64_t deadline = NowMs() + policy_.startWaitMs;
    for (;;) {
      AdoptSeenPeer();
      if (process_) return;
      DWORD pid = 0;
      if (HANDLE running = FindRunning(policy_.servicePath, &pid)) {
        Watch(running, pid);
        return;
      }
      if (Stopping() || NowMs() >= deadline) break;
      Wait(20);
    }
    if (Stopping()) return;
    std::string failure;
    if (!Start(&failure)) Apply(rules_.OnEnd(EndKind::kStartFailed, NowMs()), failure);
  }

  void Run() {
    if (!policy_.servicePath.empty()) FirstStart();
    while (!Stopping()) {
      if (Wait(INFINITE)) {
        Ended();
        continue;
      }
      AdoptSeenPeer();
      if (awaitingLink_ && SeenPid() == awaitingLink_) {
        awaitingLink_ = 0;
        if (events_) events_->OnServiceRestarted(pid_);
      }
    }
  }

  const LaunchPolicy policy_;
  ClientEvents* const events_;
  // The supervisor thread's own.
  SupervisorRules rules_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::string image_, stamp_;
  DWORD endedPid_ = 0;      // the last process that ended, never watched again
  DWORD awaitingLink_ = 0;  // a restarted process whose first message has not come
  HANDLE wake_;
  std::thread thread_;

  vq::Mutex lock_;
  bool stopping_ GUARDED_BY(lock_) = false;
  ShutdownAsk ask_ GUARDED_BY(lock_);
  std::atomic<uint32_t> seenPid_{0};  // the service process a message came from last
};

}  // namespace

ServiceSupervisor* StartSupervisor(const ClientSettings& settings, ClientEvents* events) {
  return new WinSupervisor(settings.launch, events);
}

}  // namespace vq
