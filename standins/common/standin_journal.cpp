#include "standin_journal.h"
#include "standin_paths.h"

#include <chrono>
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

// Every stand-in DLL has its own copy of this code and several processes may
// write the shared file, so no lock of ours covers them all: a handle that may
// only append makes each single write land whole at the end.
void AppendAtomically(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}
#else
const char kSeparator = '/';

void AppendAtomically(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text << std::flush;
}
#endif
}  // namespace

std::string StandinDirectory() {
  const char* dir = std::getenv("VQ_STANDIN_DIR");
  return dir && *dir ? dir : ModuleDirectory();
}

Journal::Journal(const std::string& component)
    : component_(component), path_(StandinDirectory() + kSeparator + component + ".journal") {}

void Journal::Record(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line << '\n';
  }
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
  AppendAtomically(StandinDirectory() + kSeparator + "sequence.journal",
                   std::to_string(ms) + " " + component_ + " " + line + "\n");
}

CommandFeed::CommandFeed(const std::string& component, Handler handler)
    : path_(StandinDirectory() + kSeparator + component + ".commands"), handler_(std::move(handler)) {}

CommandFeed::~CommandFeed() { StopPolling(); }

void CommandFeed::Drain() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string line;
  // Only complete lines run: a test may be half-way through writing one.
  while (std::getline(in, line) && !in.eof()) {
    offset_ += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) handler_(line);
  }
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
