// A small program that calls the support stand-ins from a process of its own,
// for what an in-process test cannot see: the default log level and the
// default folders of a fresh process, and ending other instances of a program.
//   standin_probe log LEVEL TEXT [RESET_LEVEL]   ResetLogLevel first when given
//   standin_probe kill-others                    prints "none-left=<0|1>"
//   standin_probe wait                           prints "waiting", sleeps 60 s
//   standin_probe data-dir                       prints GetVqPath(101)
//   standin_probe config SECTION KEY             prints the string, or "<absent>"
//   standin_probe args ARG...                    prints each argument in [ ] on a line
//   standin_probe env NAME                       prints the variable, or "<unset>"
//   standin_probe exit CODE                      ends with CODE (a 32-bit number)
//   standin_probe make-temp                      prints a folder from the test support's
//                                                MakeTempDirectory, then ends normally
//   standin_probe journal WRITER THREADS LINES   THREADS threads at once, thread T
//                                                recording LINES lines as component
//                                                "writer<T>" (JournalLine)
//   standin_probe journal-hold                   takes the journal folder's lock
//                                                and ends without giving it back
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standin_journal.h"
#include "standin_journal_line.h"
#include "vq/vqlib.h"
#include "vq/vqlog.h"
#include "vq/vqmodconfig.h"
#include "win_test_support.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "log" && argc >= 4) {
    if (argc >= 5) ResetLogLevel(std::atoi(argv[4]));
    YL_Log("Probe", std::atoi(argv[2]), "probe", "%s", argv[3]);
    return 0;
  }
  if (command == "kill-others") {
    std::printf("none-left=%d\n", VqLib::Process::KillOtherInstance() ? 1 : 0);
    return 0;
  }
  if (command == "wait") {
    std::printf("waiting\n");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
  }
  if (command == "data-dir") {
    std::printf("%s\n", VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER).c_str());
    return 0;
  }
  if (command == "config" && argc >= 4) {
    std::string value = "<absent>";
    AfxGetConfigManager()->GetConfigString(argv[2], argv[3], value);
    std::printf("%s\n", value.c_str());
    return 0;
  }
  if (command == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (command == "env" && argc >= 3) {
    char value[4096];
    const DWORD n = GetEnvironmentVariableA(argv[2], value, sizeof value);
    std::printf("%s\n", n > 0 && n < sizeof value ? value : "<unset>");
    return 0;
  }
  if (command == "exit" && argc >= 3) {
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (command == "make-temp") {
    std::printf("%s\n", vqtest::MakeTempDirectory("probe").c_str());
    return 0;
  }
  if (command == "journal-hold") {
    standin::FolderLock lock(standin::StandinDirectory());
    lock.Acquire();
    std::printf("holder=%ld\n", lock.Holder());
    std::fflush(stdout);
    ExitProcess(0);  // with the lock held: no destructor, no Release
  }
  if (command == "journal" && argc >= 5) {
    const int writer = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    const int lines = std::atoi(argv[4]);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([=] {
        // One journal object per thread, as each stand-in module has its own.
        standin::Journal journal("writer" + std::to_string(t));
        for (int n = 0; n < lines; ++n) journal.Record(standintest::JournalLine(writer, t, n));
      });
    for (std::thread& thread : running) thread.join();
    return 0;
  }
  std::fprintf(stderr,
               "usage: standin_probe log|kill-others|wait|data-dir|config|args|env|exit|make-temp|journal ...\n");
  return 2;
}
