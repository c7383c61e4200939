#include "crash_filter_win.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "breadcrumb_stream.h"
#include "common/breadcrumbs.h"
#include "crash_handler_win.h"
#include "crash_naming.h"
#include "crash_text.h"
#include "dump_writer_win.h"
#include "common/os_error_win.h"
#include "common/service_globals.h"
#include "common/service_log.h"
#include "vq/vqlog.h"
#include "vq/vqlib.h"
#include "vq/vqmodconfig.h"

namespace {

// How long a faulting thread waits for the writer. A dump of this service
// takes well under a second; past this the writer is taken to be stuck and
// the process ends without waiting further, so that it can be restarted.
constexpr DWORD kWriterTimeoutMs = 30000;
// How long a dump written on another thread waits for the writer to have
// prepared the debug-help library.
constexpr DWORD kWriterReadyMs = 5000;

// 0: no crash handled yet; 1: the first crash is being handled or done.
volatile LONG s_crashClaimed = 0;

volatile LONG s_codePage = 0;  // 0 until chosen

// The error of a dump file that could not be created, 0 otherwise. Logged
// once the crash has been handled (HandleCrash).
volatile DWORD s_dumpFileError = 0;

crash::CrashTime LocalCrashTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return crash::CrashTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

std::string TempDirectory() {
  char path[MAX_PATH + 1] = "";
  const DWORD length = GetTempPathA(sizeof path, path);
  if (length == 0 || length > MAX_PATH) return std::string();
  std::string directory(path, length);
  if (!directory.empty() && directory.back() == '\\') directory.pop_back();
  return directory;
}

// The file name of a path, after its last backslash.
const char* FileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

// "AudioEngine.dll+0x2b35": the module that holds the address, found from
// the memory region it lies in, or the bare address outside any module.
std::string FaultingPlace(const void* address) {
  MEMORY_BASIC_INFORMATION region = {};
  char path[MAX_PATH] = "";
  if (VirtualQuery(address, &region, sizeof region) && region.AllocationBase &&
      GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH)) {
    path[MAX_PATH - 1] = '\0';
    const uintptr_t base = reinterpret_cast<uintptr_t>(region.AllocationBase);
    return crash::ModuleOffsetText(FileNameOf(path), reinterpret_cast<uintptr_t>(address) - base);
  }
  return crash::ModuleOffsetText(std::string(), reinterpret_cast<uintptr_t>(address));
}

// The crash's line in the service's log: what faulted where, and the dump.
void LogCrash(const CCrashHandler& handler, const EXCEPTION_POINTERS* info, DWORD faultingThreadId) {
  const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
  const uint32_t code = record ? record->ExceptionCode : 0;
  const std::string place = record ? FaultingPlace(record->ExceptionAddress) : std::string("(no exception record)");
  YL_Log(kLogModule, kLogError, kLogModule, "%s",
         crash::CrashLineText(code, place, faultingThreadId, FileNameOf(handler.DumpPath)).c_str());
}

// Another thread is handling a crash: wait for it, then give the process a
// moment to end under us with the first crash's exit code.
LONG WaitForFirstCrash() {
  crash::WaitForHandledCrash(kWriterTimeoutMs + 5000);
  Sleep(5000);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  // A crash of the writer itself cannot wait for the writer.
  if (crash::IsDumpWriterThread()) return EXCEPTION_EXECUTE_HANDLER;
  if (s_crashClaimed) return WaitForFirstCrash();

  if (IsDebuggerPresent()) return EXCEPTION_CONTINUE_SEARCH;
  if (info && info->ExceptionRecord && info->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT)
    return EXCEPTION_CONTINUE_SEARCH;
  if (g_bCrashReportDisabled) return EXCEPTION_CONTINUE_SEARCH;

  if (InterlockedCompareExchange(&s_crashClaimed, 1, 0) != 0) return WaitForFirstCrash();
  if (CCrashHandler* handler = CCrashHandler::Current())
    crash::HandleCrashOnWriter(*handler, info, kWriterTimeoutMs);
  return EXCEPTION_EXECUTE_HANDLER;
}

bool IsCrashUnderWay() { return s_crashClaimed != 0; }

void HandleCrash(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD faultingThreadId) {
  BuildDumpPath(handler);
  WriteMiniDump(handler, info, faultingThreadId);
  const std::wstring widePath = ToWideString(handler.DumpPath, GetConversionCodePage());
  const std::u16string path16(widePath.begin(), widePath.end());
  if (crash::ShouldStartUploader(path16)) StartUploader(handler, widePath);
  // Last, when everything else is done, and only on the writer thread, which
  // has a stack of its own and may allocate: a fault inside the logging
  // library may have left it locked, and then these lines wait for the
  // faulting thread's time-out. Nothing is logged from the faulting thread.
  if (!crash::IsDumpWriterThread()) return;
  if (s_dumpFileError) LogOsError("CreateFile", handler.DumpPath, s_dumpFileError);
  LogCrash(handler, info, faultingThreadId);
}

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

crash::DumpNamePieces CurrentDumpNamePieces(const CCrashHandler& handler) {
  crash::DumpNamePieces pieces;
  pieces.time = LocalCrashTime();

  char executable[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, executable, MAX_PATH);
  executable[MAX_PATH - 1] = '\0';
  char baseName[256] = "";
  char extension[256] = "";
  _splitpath_s(executable, nullptr, 0, nullptr, 0, baseName, sizeof baseName, extension, sizeof extension);
  pieces.baseName = baseName;
  pieces.extension = extension;

  if (IConfigManager* config = AfxGetConfigManager()) config->GetConfigString("config", "version", pieces.version);
  pieces.userId = VqLib::UserId::GetUserID();
  pieces.directory = handler.DumpDirectory;
  return pieces;
}

void BuildDumpPath(CCrashHandler& handler) {
  crash::DumpNamePieces pieces = CurrentDumpNamePieces(handler);
  std::string path = crash::FormatDumpPath(pieces, IsLeadByte);
  if (path.empty()) {
    // The dump directory leaves no room for a name: the dump goes to the
    // temp folder rather than nowhere.
    pieces.directory = TempDirectory();
    path = crash::FormatDumpPath(pieces, IsLeadByte);
  }
  std::strncpy(handler.DumpPath, path.c_str(), MAX_PATH - 1);
  handler.DumpPath[MAX_PATH - 1] = '\0';
}

namespace {
// The process stream (crash/breadcrumb_stream.h): filled once by
// RecordProcessStart, so that a dump tells when the process began.
uint32_t s_processStream[4] = {crash::kProcessStreamMagic, 1, 0, 0};
static_assert(sizeof s_processStream == crash::kProcessStreamSize, "process stream layout");

// The breadcrumb ring and the process stream go into the dump as user
// streams, straight from where they lie: nothing is allocated or copied for
// them at crash time.
MINIDUMP_USER_STREAM s_userStreamList[2] = {
    {breadcrumbs::kStreamType, breadcrumbs::Ring::StreamSize(),
     const_cast<void*>(static_cast<const void*>(&breadcrumbs::g_ring))},
    {crash::kProcessStreamType, crash::kProcessStreamSize, s_processStream},
};
MINIDUMP_USER_STREAM_INFORMATION s_userStreams = {2, s_userStreamList};
}  // namespace

void RecordProcessStart() {
  FILETIME created, exited, kernel, user;
  uint64_t micros = breadcrumbs::WallClockMicros();
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    // 100 ns units since 1601-01-01 UTC.
    const uint64_t ticks = static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    constexpr uint64_t k1970 = 116444736000000000ull;
    if (ticks > k1970) micros = (ticks - k1970) / 10;
  }
  s_processStream[2] = static_cast<uint32_t>(micros);
  s_processStream[3] = static_cast<uint32_t>(micros >> 32);
}

void WriteMiniDump(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD faultingThreadId) {
  HANDLE file = CreateFileA(handler.DumpPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    s_dumpFileError = GetLastError();
    return;
  }
  MINIDUMP_EXCEPTION_INFORMATION exception = {faultingThreadId, info, TRUE};
  WriteDumpInto(handler, file, &exception);
  CloseHandle(file);
}

namespace {
// Asked once for every thread before it is written. The calling thread (the
// dump writer, or the hang dump's thread) is the one thread whose stack the
// library cannot take from a suspended context. Taken from its own stack
// pointer, the range begins above the stack pointer of this callback, which
// runs deeper. Wine's library instead gives the calling thread the faulting
// thread's context, finds that stack pointer outside the caller's stack and
// takes the caller's whole reservation (1-2 MB, all but a few KB never
// written): nearly the whole dump and most of the time it takes. Such a
// range holds nothing of the crash (the faulting thread's stack and context
// are written as usual), so it is left out; every other range is kept.
BOOL CALLBACK DumpCallback(PVOID, const PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
  if (input->CallbackType != ThreadCallback || input->Thread.ThreadId != GetCurrentThreadId()) return TRUE;
  // The two ends in either order: the names differ between descriptions.
  const ULONG64 low = input->Thread.StackBase < input->Thread.StackEnd ? input->Thread.StackBase
                                                                       : input->Thread.StackEnd;
  volatile char here = 0;
  if (low < reinterpret_cast<uintptr_t>(&here)) output->ThreadWriteFlags &= ~ThreadWriteStack;
  return TRUE;
}
}  // namespace

bool WriteDumpInto(const CCrashHandler& handler, HANDLE file, MINIDUMP_EXCEPTION_INFORMATION* exception) {
  MiniDumpWriteDumpFunction writeDump = handler.DumpFunction();
  if (!writeDump) return false;
  crash::WaitForDumpWriterReady(kWriterReadyMs);
  MINIDUMP_CALLBACK_INFORMATION callback = {DumpCallback, nullptr};
  return writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, exception, &s_userStreams,
                   &callback) != FALSE;
}

UINT GetConversionCodePage() {
  if (const LONG chosen = s_codePage) return static_cast<UINT>(chosen);
  CPINFO info;
  LONG choice = 54936;
  if (!GetCPInfo(54936, &info) && GetLastError() == ERROR_INVALID_PARAMETER) choice = 936;
  InterlockedCompareExchange(&s_codePage, choice, 0);
  return static_cast<UINT>(s_codePage);
}

std::wstring ToWideString(const char* text, UINT codePage) {
  const int needed = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(needed));
  MultiByteToWideChar(codePage, 0, text, -1, buffer.data(), needed);
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

void StartUploader(const CCrashHandler& handler, const std::wstring& widePath) {
  if (handler.UploaderPath().empty()) return;
  const std::u16string path16(widePath.begin(), widePath.end());
  const std::u16string line16 = crash::UploaderCommandLine(crash::UploaderArgument(path16));
  std::vector<wchar_t> commandLine(line16.begin(), line16.end());
  commandLine.push_back(L'\0');

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(handler.UploaderPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}
