#include "standin_journal.h"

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
std::string ModuleDirectory() {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ModuleDirectory), &self);
  char path[MAX_PATH] = "";
  GetModuleFileNameA(self, path, MAX_PATH);
  std::string p = path;
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}
const char kSeparator = '\\';
#else
std::string ModuleDirectory() { return "."; }
const char kSeparator = '/';
#endif
}  // namespace

std::string StandinDirectory() {
  const char* dir = std::getenv("VQ_STANDIN_DIR");
  return dir && *dir ? dir : ModuleDirectory();
}

Journal::Journal(const std::string& component)
    : path_(StandinDirectory() + kSeparator + component + ".journal") {}

void Journal::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  out << line << '\n';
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
