// Helpers for the Windows tests that run the real service and its stand-ins
// as separate processes under Wine (or Windows).
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vqtest {

// The folder the running test program lies in: the build's bin folder, which
// holds the service, every stand-in and the tools, as deployed.
std::string BinDirectory();

// A fresh, empty folder under the system's temp folder, unique to this call.
// It is removed when the test program ends, unless the environment setting
// VQ_KEEP_DEPLOYMENTS is set.
std::string MakeTempDirectory(const std::string& tag);

// A private copy of the deployment: the service, stand-ins and tools copied
// from BinDirectory() into a temp folder, with its own folders for the
// stand-ins' journals and the logs, configuration and call-center data. Two
// deployments never share a file, a pipe name or a window, so tests can run
// in parallel. Files listed in `without` are left out of the copy.
// The folder is removed when the Deployment goes, unless the environment
// setting VQ_KEEP_DEPLOYMENTS is set (to look at a failed test's files).
struct Deployment {
  explicit Deployment(const std::string& tag, const std::vector<std::string>& without = {});
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;
  std::string dir;         // the copied programs
  std::string standinDir;  // VQ_STANDIN_DIR
  std::string logDir;      // VQ_LOG_DIR
  std::string configDir;   // VQ_CONFIG_DIR
  std::string dataDir;     // VQ_DATA_DIR
  // The environment settings above, for a child process.
  std::map<std::string, std::string> Environment() const;
  std::string Path(const std::string& file) const { return dir + "\\" + file; }
  // Writes the stand-ins' INI configuration (VQ_CONFIG_DIR\config.ini).
  void WriteConfig(const std::string& iniText) const;
  // Appends one command line to a stand-in's command file.
  void Command(const std::string& component, const std::string& line) const;
  // The lines of a stand-in's journal so far.
  std::vector<std::string> Journal(const std::string& component) const;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program (a full path) with the arguments, the current environment
  // plus `environment`, in workingDir (empty: the program's folder). Standard
  // output and error go to files whose text Output() returns.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment = {}, const std::string& workingDir = "");
  // The show command the next Start hands the program (STARTF_USESHOWWINDOW),
  // e.g. SW_SHOWMAXIMIZED; without it the program gets the default.
  void SetShowCommand(WORD show) { showCommand_ = show; }
  // The full 32-bit exit code, or nothing when the process still runs after timeout.
  std::optional<DWORD> Wait(std::chrono::milliseconds timeout);
  void Kill();
  DWORD Pid() const { return pid_; }
  HANDLE Handle() const { return process_; }
  std::string Output() const;

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  std::string outputPath_;
  std::optional<WORD> showCommand_;
};

// Runs a program to its end and returns its exit code and output; nothing
// when it did not end within the timeout (it is killed then).
struct RunResult {
  DWORD exitCode;
  std::string output;
};
std::optional<RunResult> Run(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The service's control window (kControlWindowClass and kControlWindowTitle)
// owned by process pid, once it exists.
HWND WaitForServiceWindow(DWORD pid, std::chrono::milliseconds timeout);

// Polls condition every 20 ms until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The lines of a text file (none when it does not exist).
std::vector<std::string> ReadLines(const std::string& path);
bool FileExists(const std::string& path);
// A file's bytes whole, or nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path);
// Writes bytes as the whole file, replacing any; false when that failed.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// The names of the files in dir (not below) that match pattern ("*.dmp").
std::vector<std::string> FileNames(const std::string& dir, const std::string& pattern);

// True when running under Wine, where some security features are not enforced.
bool RunningUnderWine();

}  // namespace vqtest
