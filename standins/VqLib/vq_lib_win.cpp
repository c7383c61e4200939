// Stand-in for the utility library.
//
// KillOtherInstance ends every other process whose executable has the same
// full path as this one (compared case-insensitively) and runs in the same
// session; it never touches another program or this process. Ended
// processes get exit code 1; it waits up to 3 s for them to go.
// GetVqPath(PATH_CALL_CENTER) is %VQ_DATA_DIR% (default: a "data" folder
// beside the executable), created when missing; other types give "".
// GetUserID is %VQ_USER_ID%, else the Windows user name.
//
// The journal %VQ_STANDIN_DIR%\VqLib.journal records "KillOtherInstance",
// "KillOtherInstance ended <pid>" for each process it ended,
// "GetVqPath <type>" and "GetUserID".
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "standin_journal.h"
#include "standin_paths.h"
#include "vq/process_image_win.h"
#include "vq/vqlib.h"

namespace {

constexpr DWORD kEndWaitMs = 3000;

standin::Journal& TheJournal() {
  // Never destroyed: calls may still come during the process's exit.
  static standin::Journal* journal = new standin::Journal("VqLib");
  return *journal;
}

// Creates dir and any missing parent.
void CreateDirectories(const std::string& dir) {
  for (size_t i = dir.find_first_of("\\/", 3); i != std::string::npos; i = dir.find_first_of("\\/", i + 1))
    CreateDirectoryA(dir.substr(0, i).c_str(), nullptr);
  CreateDirectoryA(dir.c_str(), nullptr);
}

}  // namespace

namespace VqLib {
namespace Process {

bool KillOtherInstance() {
  TheJournal().Record("KillOtherInstance");
  const std::string self = vq::ImagePath(GetCurrentProcess());
  // The snapshot names each image's file: only a process with this file name
  // can run this executable, so no other is opened.
  const std::string selfName = standin::FileNameOf(self);
  const DWORD selfPid = GetCurrentProcessId();
  DWORD selfSession = 0;
  ProcessIdToSessionId(selfPid, &selfSession);

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  std::vector<HANDLE> ending;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == selfPid || entry.th32ProcessID == 0) continue;
    if (!vq::SamePath(standin::FileNameOf(entry.szExeFile), selfName)) continue;
    DWORD session = 0;
    if (!ProcessIdToSessionId(entry.th32ProcessID, &session) || session != selfSession) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                 entry.th32ProcessID);
    if (!process) continue;
    // The path is taken from the opened handle, so a reused id cannot
    // make us end a different program.
    if (vq::SamePath(vq::ImagePath(process), self) && TerminateProcess(process, 1)) {
      TheJournal().Record("KillOtherInstance ended " + std::to_string(entry.th32ProcessID));
      ending.push_back(process);
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);

  bool allEnded = true;
  for (HANDLE process : ending) {
    allEnded = WaitForSingleObject(process, kEndWaitMs) == WAIT_OBJECT_0 && allEnded;
    CloseHandle(process);
  }
  return allEnded;
}

}  // namespace Process

namespace Dir {

std::string GetVqPath(Path_Type type) {
  TheJournal().Record("GetVqPath " + std::to_string(static_cast<int>(type)));
  if (type != PATH_CALL_CENTER) return "";
  const std::string dir = standin::SettingOr("VQ_DATA_DIR", standin::ExecutableDirectory() + "\\data");
  CreateDirectories(dir);
  return dir;
}

}  // namespace Dir

namespace UserId {

std::string GetUserID() {
  TheJournal().Record("GetUserID");
  const std::string configured = standin::SettingOr("VQ_USER_ID", "");
  if (!configured.empty()) return configured;
  char name[257] = "";
  DWORD size = sizeof name;
  if (!GetUserNameA(name, &size)) return "";
  return name;
}

}  // namespace UserId
}  // namespace VqLib
