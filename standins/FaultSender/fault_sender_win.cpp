// Stand-in for the crash uploader FaultSender.exe. It sends nothing: it
// records how it was started and whether the dump its argument names is
// there, then exits.
//
// The journal %VQ_STANDIN_DIR%\FaultSender.journal gets, per start:
//   "Program <full path of this program>"
//   "CommandLine <the command line, as UTF-8>"
//   "Dump <file name> <size in bytes>" for each *<argument>*.dmp file in the
//   program's own directory, or "Dump none" when there is none.
#include <windows.h>

#include <string>

#include "standin_journal.h"

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// The second space-separated word: the uploader's command line carries the
// dump's name piece there, unquoted.
std::wstring Argument(const std::wstring& commandLine) {
  const size_t begin = commandLine.find_first_not_of(L' ', commandLine.find(L' '));
  if (commandLine.find(L' ') == std::wstring::npos || begin == std::wstring::npos) return L"";
  const size_t end = commandLine.find(L' ', begin);
  return commandLine.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  standin::Journal journal("FaultSender");
  const std::wstring program = ProgramPath();
  const std::wstring commandLine = GetCommandLineW();
  journal.Record("Program " + Utf8(program));
  journal.Record("CommandLine " + Utf8(commandLine));

  const std::wstring argument = Argument(commandLine);
  const std::wstring directory = program.substr(0, program.find_last_of(L'\\'));
  bool found = false;
  if (!argument.empty()) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((directory + L"\\*" + argument + L"*.dmp").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const unsigned long long size = (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) |
                                        entry.nFileSizeLow;
        journal.Record("Dump " + Utf8(entry.cFileName) + " " + std::to_string(size));
        found = true;
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
  }
  if (!found) journal.Record("Dump none");
  return 0;
}
