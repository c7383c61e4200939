/*
 * Sets up private copies of the built programs, runs them as child processes with captured output,
 * and polls for their effects. A Deployment takes its folder from MakeTempDirectory and fills it
 * from BinDirectory(); the map from its Environment() can be handed to ChildProcess::Start, which
 * lays it over the current environment. Run joins Start, Wait, Kill and Output for programs that
 * end by themselves. Temp folders are also listed in one process-wide record, from which an exit
 * handler removes those still there.
 */
#include "win_test_support.h"

#include "common/find_service_window_win.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace vqtest {

namespace {

std::atomic<unsigned> g_uniqueCounter{0};

// The process id separates programs running at the same time, the tick count separates later
// programs that get the same id, and the counter separates calls within one tick: "812-5000-1" is
// followed by "812-5000-2".
std::string Unique() {
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + "-" +
         std::to_string(++g_uniqueCounter);
}

std::string TempRoot() {
  char path[MAX_PATH] = "";
  const DWORD n = GetTempPathA(MAX_PATH, path);
  // GetTempPathA returns 0 on failure and the needed size when the buffer is too small. Both give
  // an empty string here, and the current folder is used instead.
  std::string root(path, n > 0 && n < MAX_PATH ? n : 0);
  if (root.empty()) root = ".";
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Deletes depth first, because RemoveDirectoryA takes only an empty folder. Failures are passed
// over: a file still in use stays, and so do the folders above it.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these two entries would recurse without end. In a do-while loop, continue still
      // runs the condition, so the search moves on.
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(search, &found));
    // The search handle is closed before the folder is removed, as an open one can keep the folder
    // from going.
    FindClose(search);
  }
  RemoveDirectoryA(dir.c_str());
}

// Quotes one argument so that the child's command-line parser gives it back
// unchanged (backslashes count only before a quote).
std::string QuoteArgument(const std::string& arg) {
  // Without blanks or quotes, backslashes are literal and the argument can go as it is. An empty
  // one must still become "" or it would vanish from the child's list.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote: two backslashes and
      // a quote become five and a quote, which the child reads as the original two and a quote.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Windows ignores case in variable names, so "vq_log_dir" in the added settings must replace an
// inherited "VQ_LOG_DIR" and not stand beside it. Lookups and sorting both follow this order.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return Lower(a) < Lower(b); }
};

// The current environment with `extra` laid over it, as a CreateProcess block.
std::string EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string, CaseLess> vars;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* entry = block; *entry; entry += std::strlen(entry) + 1) {
      const std::string text = entry;
      const size_t equals = text.find('=', 1);  // "=C:=C:\..." names begin with '='
      if (equals == std::string::npos) continue;
      vars[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& [name, value] : extra) vars[name] = value;
  std::string out;
  // Each entry ends with its own zero, and the extra zero added on return marks the end of the
  // block.
  for (const auto& [name, value] : vars) out += name + "=" + value + '\0';
  return out + '\0';
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string BinDirectory() {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return DirectoryOf(path);
}

namespace {

// Set and not empty.
bool KeepFiles() {
  // The content does not matter, so the small buffer is enough: a longer value makes the call
  // return the size it needs, which is also above 0.
  char value[8];
  return GetEnvironmentVariableA("VQ_KEEP_DEPLOYMENTS", value, sizeof value) > 0;
}

// The folders made by this program, removed at its exit. Never destroyed:
// the exit handler runs after static destructors may have run.
struct MadeDirectories {
  std::mutex mutex;
  std::vector<std::string> dirs;
};
MadeDirectories& Made() {
  // The initializer of a local static runs once even when threads race, so a single exit handler
  // is registered. The handler calls Made() again, which by then just returns the finished object.
  static MadeDirectories* made = [] {
    auto* m = new MadeDirectories;
    std::atexit([] {
      // The setting is read at exit, so its value at that moment decides for all the recorded
      // folders.
      if (KeepFiles()) return;
      std::lock_guard<std::mutex> lock(Made().mutex);
      for (const std::string& dir : Made().dirs) RemoveTree(dir);
    });
    return m;
  }();
  return *made;
}

}  // namespace

std::string MakeTempDirectory(const std::string& tag) {
  const std::string root = TempRoot();
  for (;;) {
    const std::string dir = root + "\\vq-" + tag + "-" + Unique();
    // Creating the folder is itself the uniqueness check: the call fails when the name exists, and
    // the loop then tries the next name. Any other error would repeat for each name, so it ends
    // the loop.
    if (CreateDirectoryA(dir.c_str(), nullptr)) {
      MadeDirectories& made = Made();
      std::lock_guard<std::mutex> lock(made.mutex);
      made.dirs.push_back(dir);
      return dir;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return dir;  // the caller's file operations will fail loudly
  }
}

// The member dir is declared first and therefore initialised first, which the four paths built
// from it rely on.
Deployment::Deployment(const std::string& tag, const std::vector<std::string>& without)
    : dir(MakeTempDirectory(tag)),
      standinDir(dir + "\\standin"),
      logDir(dir + "\\log"),
      configDir(dir + "\\config"),
      dataDir(dir + "\\data") {
  for (const std::string* sub : {&standinDir, &logDir, &configDir, &dataDir})
    CreateDirectoryA(sub->c_str(), nullptr);
  std::vector<std::string> skipped;
  for (const std::string& name : without) skipped.push_back(Lower(name));

  const std::string bin = BinDirectory();
  for (const char* pattern : {"\\*.exe", "\\*.dll"}) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((bin + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::string name = found.cFileName;
      const std::string lower = Lower(name);
      // Test programs are not part of a deployment. Both this test and the one for skipped names
      // use the lower-case name, so the spelling on disk does not matter.
      if (EndsWith(lower, "_tests.exe")) continue;
      if (std::find(skipped.begin(), skipped.end(), lower) != skipped.end()) continue;
      const std::string from = bin + "\\" + name;
      const std::string to = dir + "\\" + name;
      // A real copy, never a hard link: Wine names a process's image after
      // any one path of a linked file, so two deployments would look like
      // one executable and each service start would end the others.
      CopyFileA(from.c_str(), to.c_str(), FALSE);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
}

Deployment::~Deployment() {
  // The path stays in the list of made folders, so whatever could not be deleted now, such as a
  // program still running, is tried again at exit.
  if (!KeepFiles()) RemoveTree(dir);
}

std::map<std::string, std::string> Deployment::Environment() const {
  return {{"VQ_STANDIN_DIR", standinDir},
          {"VQ_LOG_DIR", logDir},
          {"VQ_CONFIG_DIR", configDir},
          {"VQ_DATA_DIR", dataDir}};
}

void Deployment::WriteConfig(const std::string& iniText) const {
  std::ofstream out(configDir + "\\config.ini", std::ios::binary | std::ios::trunc);
  out << iniText;
}

void Deployment::Command(const std::string& component, const std::string& line) const {
  // One write of the whole line, so a stand-in never sees half of it as complete.
  std::ofstream out(standinDir + "\\" + component + ".commands", std::ios::binary | std::ios::app);
  out << (line + "\n") << std::flush;
}

std::vector<std::string> Deployment::Journal(const std::string& component) const {
  return ReadLines(standinDir + "\\" + component + ".journal");
}

ChildProcess::~ChildProcess() {
  if (process_) {
    Kill();
    CloseHandle(process_);
  }
  if (!outputPath_.empty()) DeleteFileA(outputPath_.c_str());
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, const std::string& workingDir) {
  // One object serves one process: process_ stays set after the child has ended, so a second Start
  // is refused.
  if (process_) return false;
  outputPath_ = TempRoot() + "\\vq-output-" + Unique() + ".txt";
  // The handles must be inheritable, and CreateProcessA must be told to inherit, for the child to
  // receive them. NUL as input gives a child that reads it an immediate end of file.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileA(outputPath_.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

  std::string commandLine = QuoteArgument(program);
  for (const std::string& arg : arguments) commandLine += " " + QuoteArgument(arg);
  std::string block = EnvironmentBlock(environment);
  const std::string cwd = workingDir.empty() ? DirectoryOf(program) : workingDir;

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  // Output and errors share one handle and so one file position; they follow each other in the
  // file and do not overwrite each other.
  startup.hStdError = output;
  if (showCommand_) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = *showCommand_;
  }
  PROCESS_INFORMATION info = {};
  const BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, &block[0],
                                      cwd.c_str(), &startup, &info);
  // The child holds its own inherited handles, so these are closed whether or not it started.
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) return false;
  CloseHandle(info.hThread);
  // The open handle keeps the exit code readable after the process has ended and its id from being
  // reused.
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  return true;
}

// Nothing is returned for a process not started, a timeout or a failed query. A timeout changes
// nothing, so the caller may wait again.
std::optional<DWORD> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
  return code;
}

void ChildProcess::Kill() {
  if (!process_) return;
  // A wait of zero only asks whether the process still runs, so one that has ended keeps its own
  // exit code. TerminateProcess returns before the process is gone, hence the second wait, limited
  // to five seconds.
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }
}

// Reads the file anew on each call; while the child runs, the text may be incomplete.
std::string ChildProcess::Output() const {
  std::ifstream in(outputPath_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<RunResult> Run(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment,
                             std::chrono::milliseconds timeout) {
  ChildProcess child;
  if (!child.Start(program, arguments, environment)) return std::nullopt;
  const std::optional<DWORD> code = child.Wait(timeout);
  if (!code) {
    child.Kill();
    return std::nullopt;
  }
  // The output is read before child is destroyed, since its destructor deletes the file.
  return RunResult{*code, child.Output()};
}

// Returns null when no window turned up in time.
HWND WaitForServiceWindow(DWORD pid, std::chrono::milliseconds timeout) {
  HWND window = nullptr;
  WaitUntil(
      [&] {
        window = FindServiceWindow(pid);
        return window != nullptr;
      },
      timeout);
  return window;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last look counts a condition that came true during the final sleep, and gives a zero
  // timeout one check.
  return condition();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Lines come out the same for CRLF and LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Also true for a folder, which has attributes too.
bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so an error such as a full disk may show only now;
  // fail() is asked afterwards.
  out.close();
  return !out.fail();
}

std::vector<std::string> FileNames(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

bool RunningUnderWine() {
  // Every Windows process has ntdll.dll loaded, so a handle is enough; Wine's copy exports this
  // extra function.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vqtest
