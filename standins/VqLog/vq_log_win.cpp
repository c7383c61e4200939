// Stand-in for the logging library.
//
// Files, in %VQ_LOG_DIR% (default: a "log" folder beside the executable,
// created on first use):
//   VqCoreService.log  one line per YL_Log entry at or above the process's
//                      level:  2026-12-22 16:30:00.123 tid=1234 level=4 CoreService [tag] text
//   client_errors.log  one line per LogClientErrorMsg: the local time, then
//                      the four texts, separated by tabs
// Levels: 0 trace ... 5 fatal; the process starts at 2, so level-4 lines are
// written by default. Text is kept on one line: CR, LF, tab and backslash are
// written as \r, \n, \t and \\.
//
// The journal %VQ_STANDIN_DIR%\VqLog.journal records, for tests:
//   "YL_Log <module> <level> <tag> <text>"  for each line written
//   "LogClientErrorMsg\t<product>\t<event>\t<client>\t<detail>"
//   "ResetLogLevel <level>"
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "standin_journal.h"
#include "standin_paths.h"
#include "vq/vqlog.h"
#include "vq/sync.h"

namespace {

constexpr int kDefaultLevel = 2;
std::atomic<int> g_level{kDefaultLevel};

standin::Journal& TheJournal() {
  // Never destroyed: calls may still come during the process's exit.
  static standin::Journal* journal = new standin::Journal("VqLog");
  return *journal;
}

std::string LogDirectory() {
  const std::string dir = standin::SettingOr("VQ_LOG_DIR", standin::ExecutableDirectory() + "\\log");
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LocalTimeText() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

void AppendLine(const std::string& file, const std::string& line) {
  static vq::Mutex* fileMutex = new vq::Mutex;  // never destroyed, like the journal
  std::lock_guard<vq::Mutex> lock(*fileMutex);
  std::ofstream out(LogDirectory() + "\\" + file, std::ios::app | std::ios::binary);
  out << line << "\r\n";
}

std::string Format(const char* format, va_list args) {
  if (!format) return "";
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(n));
}

}  // namespace

void YL_Log(const std::string& module, int level, const std::string& tag, const char* format, ...) {
  if (level < g_level.load()) return;
  va_list args;
  va_start(args, format);
  const std::string text = OneLine(Format(format, args));
  va_end(args);
  AppendLine("VqCoreService.log", LocalTimeText() + " tid=" + std::to_string(GetCurrentThreadId()) +
                                      " level=" + std::to_string(level) + " " + OneLine(module) + " [" +
                                      OneLine(tag) + "] " + text);
  TheJournal().Record("YL_Log " + OneLine(module) + " " + std::to_string(level) + " " + OneLine(tag) + " " + text);
}

// The four texts are data: they are written as they are, never formatted.
void LogClientErrorMsg(const std::string& product, const std::string& event, const std::string& client,
                       const std::string& detail) {
  const std::string fields = OneLine(product) + "\t" + OneLine(event) + "\t" + OneLine(client) + "\t" +
                             OneLine(detail);
  AppendLine("client_errors.log", LocalTimeText() + "\t" + fields);
  TheJournal().Record("LogClientErrorMsg\t" + fields);
}

void ResetLogLevel(int level) {
  g_level = level;
  TheJournal().Record("ResetLogLevel " + std::to_string(level));
}
