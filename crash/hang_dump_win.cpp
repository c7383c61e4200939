#include "hang_dump_win.h"

#include <windows.h>
#include <process.h>

#include <string>
#include <vector>

#include "common/os_error_win.h"
#include "common/service_log.h"
#include "crash_filter_win.h"
#include "crash_handler_win.h"
#include "crash_naming.h"
#include "vq/vqlog.h"

namespace crash {

namespace {

// One hang dump at a time: two calls found hung at one check would
// otherwise write and prune side by side.
SRWLOCK s_writing = SRWLOCK_INIT;
// Set once by StopHangDumps; read under s_writing.
bool s_stopped = false;

std::vector<std::string> FileNamesIn(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((directory + "\\*.dmp").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(entry.cFileName);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

void WriteOne(const breadcrumbs::HungCall& call) {
  CCrashHandler* handler = CCrashHandler::Current();
  // A call that faulted stays unreturned while its crash is handled, which
  // can take seconds: the crash dump tells of it, no hang dump.
  if (!handler || !handler->DumpFunction() || IsCrashUnderWay()) return;
  const DumpNamePieces pieces = CurrentDumpNamePieces(*handler);
  const std::string path = FormatHangDumpPath(pieces, IsLeadByte);
  if (path.empty()) {
    YL_Log(kLogModule, kLogError, kLogModule, "no hang dump: the dump folder %s leaves no room for a name",
           pieces.directory.c_str());
    return;
  }
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogOsError("CreateFile", path.c_str(), GetLastError());
    return;
  }
  const bool written = WriteDumpInto(*handler, file, nullptr);
  CloseHandle(file);
  const std::string name = path.substr(path.find_last_of('\\') + 1);
  if (!written) DeleteFileA(path.c_str());
  // The older ones go before the line that says this one is there, so that
  // whoever reads the line finds the folder as it stays.
  for (const std::string& old : HangDumpsToRemove(FileNamesIn(pieces.directory), pieces.baseName, kHangDumpsKept))
    DeleteFileA((pieces.directory + "\\" + old).c_str());
  if (written)
    YL_Log(kLogModule, kLogInfo, kLogModule, "hang dump %s written for command #%u on thread %u", name.c_str(),
           static_cast<unsigned>(call.sequence), static_cast<unsigned>(call.threadId));
  else YL_Log(kLogModule, kLogError, kLogModule, "hang dump %s could not be written", name.c_str());
}

unsigned __stdcall HangDumpThread(void* argument) {
  breadcrumbs::HungCall* call = static_cast<breadcrumbs::HungCall*>(argument);
  AcquireSRWLockExclusive(&s_writing);
  if (!s_stopped) WriteOne(*call);
  ReleaseSRWLockExclusive(&s_writing);
  delete call;
  return 0;
}

}  // namespace

void WriteHangDump(const breadcrumbs::HungCall& call) {
  if (IsCrashUnderWay()) return;
  // Off the main thread: the dump takes a while, and the message loop goes on.
  breadcrumbs::HungCall* copy = new breadcrumbs::HungCall(call);
  const uintptr_t thread = _beginthreadex(nullptr, 0, HangDumpThread, copy, 0, nullptr);
  if (!thread) {
    LogOsError("_beginthreadex", "the hang dump thread", GetLastError());
    delete copy;
    return;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

bool StopHangDumps(unsigned long timeoutMs) {
  const DWORD start = GetTickCount();
  while (!TryAcquireSRWLockExclusive(&s_writing)) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
  s_stopped = true;
  ReleaseSRWLockExclusive(&s_writing);
  return true;
}

}  // namespace crash
