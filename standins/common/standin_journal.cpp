#include "standin_journal.h"
#include "standin_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace standin {

namespace {
#if defined(_WIN32)
const char kSeparator = '\\';
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A command file, opened once (created empty when missing, so that a look at
// its size needs no open) and read through that handle. Size() is 0 while the
// file cannot be opened; each look tries again then.
class OpenCommandFile {
 public:
  explicit OpenCommandFile(const std::string& path) : path_(path) {}
  ~OpenCommandFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  OpenCommandFile(const OpenCommandFile&) = delete;
  OpenCommandFile& operator=(const OpenCommandFile&) = delete;

  unsigned long long Size() {
    if (file_ == INVALID_HANDLE_VALUE)
      file_ = CreateFileA(path_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    LARGE_INTEGER size;
    if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size)) return 0;
    return static_cast<unsigned long long>(size.QuadPart);
  }
  // Up to `count` bytes from `offset`.
  std::string Read(unsigned long long offset, unsigned long long count) {
    if (file_ == INVALID_HANDLE_VALUE) return "";
    std::string bytes(static_cast<size_t>(count), '\0');
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(file_, &bytes[0], static_cast<DWORD>(count), &read, &at)) read = 0;
    bytes.resize(read);
    return bytes;
  }

 private:
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The shared mark of a command file, held under an exclusive lock of the mark
// file from construction to destruction, so that processes move it one at a
// time. Without the file (no folder) the mark reads 0 and is not kept.
class LockedMark {
 public:
  explicit LockedMark(const std::string& path) {
    file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole = {};
    locked_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) != FALSE;
  }
  ~LockedMark() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED whole = {};
      UnlockFileEx(file_, 0, 1, 0, &whole);
    }
    CloseHandle(file_);
  }
  LockedMark(const LockedMark&) = delete;
  LockedMark& operator=(const LockedMark&) = delete;

  unsigned long long Read() const {
    if (file_ == INVALID_HANDLE_VALUE) return 0;
    char text[32] = "";
    DWORD read = 0;
    OVERLAPPED start = {};
    if (!ReadFile(file_, text, sizeof text - 1, &read, &start)) return 0;
    text[read] = '\0';
    return std::strtoull(text, nullptr, 10);
  }
  void Write(unsigned long long mark) const {
    if (file_ == INVALID_HANDLE_VALUE) return;
    const std::string text = std::to_string(mark);
    DWORD written = 0;
    OVERLAPPED start = {};
    WriteFile(file_, text.data(), static_cast<DWORD>(text.size()), &written, &start);
    SetFilePointer(file_, static_cast<LONG>(text.size()), nullptr, FILE_BEGIN);
    SetEndOfFile(file_);
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
};
#else
const char kSeparator = '/';

class OpenCommandFile {
 public:
  explicit OpenCommandFile(const std::string& path) : path_(path) {}
  unsigned long long Size() {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    return in ? static_cast<unsigned long long>(in.tellg()) : 0;
  }
  std::string Read(unsigned long long offset, unsigned long long count) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(static_cast<size_t>(count), '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }

 private:
  std::string path_;
};

// Natively the stand-ins run in one process at a time: the mark is a plain file.
class LockedMark {
 public:
  explicit LockedMark(const std::string& path) : path_(path) {}
  unsigned long long Read() const {
    std::ifstream in(path_);
    unsigned long long mark = 0;
    return in >> mark ? mark : 0;
  }
  void Write(unsigned long long mark) const { std::ofstream(path_, std::ios::trunc) << mark; }

 private:
  std::string path_;
};
#endif
}  // namespace

class CommandFile : public OpenCommandFile {
 public:
  using OpenCommandFile::OpenCommandFile;
};

std::string StandinDirectory() {
  const char* dir = std::getenv("VQ_STANDIN_DIR");
  return dir && *dir ? dir : ModuleDirectory();
}

AppendOnlyFile::AppendOnlyFile(std::string path) : path_(std::move(path)) {}

#if defined(_WIN32)
AppendOnlyFile::~AppendOnlyFile() {
  if (handle_) CloseHandle(handle_);
}

void AppendOnlyFile::Append(const std::string& text) {
  // A handle that may only append makes each write land whole at the end,
  // whoever else appends to the file.
  if (!handle_) {
    HANDLE file = CreateFileA(path_.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;  // tried again at the next line
    handle_ = file;
  }
  DWORD written = 0;
  WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
#else
AppendOnlyFile::~AppendOnlyFile() {
  if (handle_) std::fclose(static_cast<std::FILE*>(handle_));
}

void AppendOnlyFile::Append(const std::string& text) {
  if (!handle_) handle_ = std::fopen(path_.c_str(), "ab");
  if (!handle_) return;
  std::FILE* file = static_cast<std::FILE*>(handle_);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}
#endif

#if defined(_WIN32)
namespace {
// One name for one folder, however it is spelled: the full path, lower case,
// hashed (FNV-1a), as a mutex name may hold no backslash.
std::string FolderLockName(const std::string& directory) {
  char full[MAX_PATH * 2] = "";
  const DWORD length = GetFullPathNameA(directory.c_str(), sizeof full, full, nullptr);
  std::string path = length > 0 && length < sizeof full ? std::string(full, length) : directory;
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  unsigned long long hash = 0xcbf29ce484222325ull;
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char name[64];
  std::snprintf(name, sizeof name, "Local\\vq-standin-journal-lock-%016llx", hash);
  return name;
}
}  // namespace

FolderLock::FolderLock(const std::string& directory) : name_(FolderLockName(directory)) {}

FolderLock::~FolderLock() {
  if (word_) UnmapViewOfFile(const_cast<long*>(word_));
  if (handle_) CloseHandle(handle_);
}

namespace {

// Waits of a lock held by another thread: spins first (the holder writes
// two short lines), then yields, then sleeps.
constexpr int kSpins = 200;
constexpr int kYields = 50;
constexpr DWORD kGiveUpMs = 2000;
constexpr DWORD kOwnerCheckMs = 50;  // how often the holder's process is looked at

// True when the process with this id has ended (or is not there).
bool ProcessEnded(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace

// The lock is a word in a section shared by the folder's processes: the id
// of the process that holds it, or 0. Taking and giving it back touch only
// memory, where a named mutex costs two round trips to the system (under
// Wine about 160 us, more than the rest of a call the journal records). A
// holder that died is taken over; one that does not let go in two seconds
// (a process stopped in a debugger) is not waited for.
void FolderLock::Acquire() {
  if (!Map()) return;  // the line goes out unlocked; tried again at the next one
  const long self = static_cast<long>(GetCurrentProcessId());
  const DWORD began = GetTickCount();
  DWORD lastCheck = began;
  for (int attempt = 0;; ++attempt) {
    const long owner = InterlockedCompareExchange(word_, self, 0);
    if (owner == 0) {
      held_ = true;
      return;
    }
    if (attempt < kSpins) {
      YieldProcessor();
      continue;
    }
    if (attempt < kSpins + kYields) {
      SwitchToThread();
      continue;
    }
    Sleep(1);
    const DWORD now = GetTickCount();
    if (now - began >= kGiveUpMs) return;
    if (now - lastCheck >= kOwnerCheckMs) {
      lastCheck = now;
      // A holder that died never lets go: its word is taken over.
      if (owner != self && ProcessEnded(static_cast<DWORD>(owner)) &&
          InterlockedCompareExchange(word_, self, owner) == owner) {
        held_ = true;
        return;
      }
    }
  }
}

void FolderLock::Release() {
  if (held_) InterlockedExchange(word_, 0);
  held_ = false;
}

long FolderLock::Holder() { return Map() ? InterlockedCompareExchange(word_, 0, 0) : 0; }

// The shared section, created by the first process that needs it.
bool FolderLock::Map() {
  if (word_) return true;
  if (!handle_) handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name_.c_str());
  if (handle_) word_ = static_cast<volatile long*>(MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 64));
  return word_ != nullptr;
}
#else
// Natively one process journals at a time, and the file is opened for
// appending (O_APPEND): each write lands whole at the end by itself.
FolderLock::FolderLock(const std::string& directory) : name_(directory) {}
FolderLock::~FolderLock() = default;
void FolderLock::Acquire() {}
void FolderLock::Release() {}
long FolderLock::Holder() { return 0; }
#endif

Journal::Journal(const std::string& component)
    : component_(component),
      folder_(StandinDirectory()),
      own_(StandinDirectory() + kSeparator + component + ".journal"),
      sequence_(StandinDirectory() + kSeparator + "sequence.journal") {}

void Journal::Record(const std::string& line) {
  std::lock_guard<vq::Mutex> lock(mutex_);
  folder_.Acquire();
  own_.Append(line + "\n");
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  sequence_.Append(std::to_string(ms) + " " + component_ + " " + line + "\n");
  folder_.Release();
}

CommandFeed::CommandFeed(const std::string& component, Handler handler)
    : path_(StandinDirectory() + kSeparator + component + ".commands"),
      markPath_(path_ + ".taken"),
      file_(std::make_unique<CommandFile>(path_)),
      handler_(std::move(handler)) {}

CommandFeed::~CommandFeed() { StopPolling(); }

void CommandFeed::Drain() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const unsigned long long size = file_->Size();
  if (started_ ? size == offset_ : size == 0) return;
  for (const std::string& line : Take(size)) handler_(line);
}

std::vector<std::string> CommandFeed::Take(unsigned long long size) {
  std::vector<std::string> lines;
  LockedMark mark(markPath_);
  unsigned long long taken = mark.Read();
  if (taken > size) taken = 0;  // the file was written anew
  if (!started_) {
    offset_ = taken;
    started_ = true;
  }
  if (offset_ > size) offset_ = 0;
  const std::string bytes = file_->Read(offset_, size - offset_);
  // Only complete lines count: a test may be half-way through writing one.
  size_t begin = 0;
  for (size_t end; (end = bytes.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string line = bytes.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  offset_ += begin;
  // Moved before any line runs: a line that crashes its process stays taken.
  if (offset_ > taken) mark.Write(offset_);
  return lines;
}

void CommandFeed::StartPolling() {
  if (polling_.exchange(true)) return;
  poller_ = std::thread([this] {
    while (polling_) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void CommandFeed::StopPolling() {
  polling_ = false;
  if (poller_.joinable()) poller_.join();
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace standin
