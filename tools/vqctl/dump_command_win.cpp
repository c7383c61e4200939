// vqctl dump FILE.dmp [--json]: what a crash or hang dump of the service says. The
// file is read by the portable reader of crash/minidump_reader.h; the stacks
// are walked by the Debug Help Library, loaded as the crash handler loads it
// (crash/debug_help_win.h), over the dump's memory, with function names where
// it can read the modules' debug information.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_group.h"
#include "common/breadcrumbs.h"
#include "crash/breadcrumb_stream.h"
#include "crash/minidump_reader.h"
#include "debug_help_win.h"
#include "dump_text.h"

namespace {

// Types for the Debug Help functions, which are looked up by name at run time. Each must match the
// real signature, WINAPI included: Lookup casts the address, so the compiler cannot notice a
// difference, and a wrong calling convention would upset the stack.
typedef DWORD(WINAPI* SymSetOptionsFn)(DWORD);
typedef BOOL(WINAPI* SymInitializeFn)(HANDLE, PCSTR, BOOL);
typedef BOOL(WINAPI* SymCleanupFn)(HANDLE);
typedef DWORD64(WINAPI* SymLoadModuleExFn)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD64, DWORD, PMODLOAD_DATA, DWORD);
typedef BOOL(WINAPI* SymFromAddrFn)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
typedef BOOL(WINAPI* StackWalk64Fn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                    PTRANSLATE_ADDRESS_ROUTINE64);

template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
  // An export the library does not have gives null, so callers test the result before use. The
  // step through void* keeps compilers from warning about a cast between unlike function types.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The dump, mapped into memory for the stream reader.
class MappedFile {
 public:
  // Does not throw or report when something fails: it returns early and leaves view_ null, which
  // RunDump reads from Data(). Handles opened up to then stay in their fields for the destructor.
  explicit MappedFile(const std::string& path) {
    file_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size;
    // An empty file cannot be mapped, and the upper limit keeps the size within a positive 32-bit
    // number: 2147483647 bytes are accepted, one more is refused.
    if (!GetFileSizeEx(file_, &size) || size.QuadPart == 0 || size.QuadPart > 0x7FFFFFFF) return;
    size_ = static_cast<size_t>(size.QuadPart);
    mapping_ = CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_) view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
  }
  ~MappedFile() {
    // Undone in the reverse of the order in which they were made. The tests cover a constructor
    // that stopped part of the way.
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  const uint8_t* Data() const { return view_; }
  size_t Size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const uint8_t* view_ = nullptr;
  size_t size_ = 0;
};

// Everything the report needs, taken out of the mapped dump.
struct Dump {
  crash::Minidump file;
  std::vector<vqctl::DumpModule> modules;
  std::vector<std::string> modulePaths;
  // Not owned: it points at the stream found through file. RunDump sets it only if the ranges it
  // counts fit in that stream; while it is null, ReadDumpMemory fails each read.
  const MINIDUMP_MEMORY_LIST* memory = nullptr;

  const uint8_t* At(RVA rva, size_t size) const { return file.At(rva, size); }
  // A string in a dump is a 32-bit length in bytes followed by UTF-16 text, so "a.dll" has length
  // 10 and gives 5 wide characters. If either part cannot be had from the file, the result is
  // empty.
  std::string String(RVA rva) const {
    const uint8_t* head = At(rva, sizeof(ULONG32));
    if (!head) return std::string();
    ULONG32 bytes = 0;
    std::memcpy(&bytes, head, sizeof bytes);
    const uint8_t* text = At(rva + sizeof(ULONG32), bytes);
    if (!text) return std::string();
    std::wstring wide(bytes / 2, L'\0');
    std::memcpy(&wide[0], text, wide.size() * 2);
    // The first call only measures and the second fills the string. As the length is passed, no
    // terminator is counted. Characters that the ANSI code page lacks come out as its substitute
    // character.
    const int needed = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string narrow(needed > 0 ? needed : 0, '\0');
    if (needed > 0)
      WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), &narrow[0], needed, nullptr,
                          nullptr);
    return narrow;
  }
};

Dump* s_walked = nullptr;  // the dump StackWalk64 reads from (one walk at a time)

BOOL CALLBACK ReadDumpMemory(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
  *read = 0;
  // The dump comes from s_walked and not from the arguments, so WalkStack must set it before the
  // walk and clear it afterwards.
  const MINIDUMP_MEMORY_LIST* list = s_walked ? s_walked->memory : nullptr;
  if (!list) return FALSE;
  for (ULONG32 i = 0; i < list->NumberOfMemoryRanges; ++i) {
    const MINIDUMP_MEMORY_DESCRIPTOR& range = list->MemoryRanges[i];
    const uint64_t start = range.StartOfMemoryRange;
    // The test against start comes first because the subtraction is unsigned: an address below the
    // range would wrap round to a huge offset.
    if (address < start || address - start >= range.Memory.DataSize) continue;
    const uint64_t offset = address - start;
    const DWORD available = static_cast<DWORD>(range.Memory.DataSize - offset);
    // A read that runs over the end of a range is cut short. For a range of 0x100 bytes at 0x1000,
    // 16 bytes asked for at 0x10F8 have offset 0xF8, so 8 are copied and 8 reported.
    const DWORD count = size < available ? size : available;
    const uint8_t* bytes = s_walked->At(range.Memory.Rva + static_cast<RVA>(offset), count);
    if (!bytes) return FALSE;
    std::memcpy(buffer, bytes, count);
    *read = count;
    return TRUE;
  }
  return FALSE;
}

void ReadModules(Dump& dump) {
  uint32_t size = 0;
  const uint8_t* stream = dump.file.Stream(crash::kModuleListStream, &size);
  if (!stream || size < sizeof(ULONG32)) return;
  const auto* list = reinterpret_cast<const MINIDUMP_MODULE_LIST*>(stream);
  const ULONG32 count = list->NumberOfModules;
  // Divides the space instead of multiplying the count, which could overflow. A stream of 328
  // bytes has room for (328 - 4) / 108 = 3 modules; if it claims 5, none is read and the report
  // goes on without modules.
  if ((size - sizeof(ULONG32)) / sizeof(MINIDUMP_MODULE) < count) return;
  for (ULONG32 i = 0; i < count; ++i) {
    const MINIDUMP_MODULE& module = list->Modules[i];
    const std::string path = dump.String(module.ModuleNameRva);
    const size_t slash = path.find_last_of("\\/");
    // modules and modulePaths grow together, one entry each per module, because WalkStack uses one
    // index for both.
    dump.modules.push_back({module.BaseOfImage, module.SizeOfImage,
                            slash == std::string::npos ? path : path.substr(slash + 1)});
    dump.modulePaths.push_back(path);
  }
}

// A thread's frames: StackWalk64 over the dump's memory, with the modules'
// symbols loaded from their files where they still exist.
void WalkStack(Dump& dump, HMODULE debugHelp, const CONTEXT& threadContext, vqctl::DumpStack* stack) {
  if (!debugHelp) {
    stack->missing = "no Debug Help Library to walk it";
    return;
  }
  auto setOptions = Lookup<SymSetOptionsFn>(debugHelp, "SymSetOptions");
  auto initialize = Lookup<SymInitializeFn>(debugHelp, "SymInitialize");
  auto cleanup = Lookup<SymCleanupFn>(debugHelp, "SymCleanup");
  auto loadModule = Lookup<SymLoadModuleExFn>(debugHelp, "SymLoadModuleEx");
  auto fromAddress = Lookup<SymFromAddrFn>(debugHelp, "SymFromAddr");
  auto walk = Lookup<StackWalk64Fn>(debugHelp, "StackWalk64");
  auto tableAccess = Lookup<PFUNCTION_TABLE_ACCESS_ROUTINE64>(debugHelp, "SymFunctionTableAccess64");
  auto moduleBase = Lookup<PGET_MODULE_BASE_ROUTINE64>(debugHelp, "SymGetModuleBase64");
  // A handle value of our own: the symbol handler keys its state by it.
  HANDLE session = reinterpret_cast<HANDLE>(&dump);
  // SymInitialize stands last, so it runs only when the other functions were found, and symbols is
  // true exactly when a session is open; the cleanup at the end depends on that. FALSE stops it
  // from listing a live process's modules, since session is no process handle.
  const bool symbols = setOptions && initialize && cleanup && loadModule && fromAddress &&
                       initialize(session, nullptr, FALSE);
  if (symbols) {
    setOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    // Each module is loaded at the base and size the dump recorded, so that addresses from the
    // dump fall into the right one. With deferred loading, the symbols themselves are read only
    // when an address needs them.
    for (size_t i = 0; i < dump.modules.size(); ++i)
      loadModule(session, nullptr, dump.modulePaths[i].c_str(), nullptr, dump.modules[i].base, dump.modules[i].size,
                 nullptr, 0);
  }
  const auto frameAt = [&](DWORD64 address) {
    vqctl::DumpFrame frame{address, std::string(), 0};
    if (!symbols) return frame;
    // The name is written past the end of the structure, so the buffer adds 256 bytes for it.
    // MaxNameLen of 255 leaves room for the terminator, and SizeOfStruct must not count the extra
    // bytes.
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
    SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    std::memset(buffer, 0, sizeof buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    // An address without a symbol keeps its place in the stack, with an empty function name and
    // displacement 0.
    if (!fromAddress(session, address, &displacement, symbol)) return frame;
    frame.function = symbol->Name;
    frame.displacement = displacement;
    return frame;
  };

  uint64_t previous = 0;
  if (walk && symbols && tableAccess && moduleBase) {
    // StackWalk64 changes the context as it unwinds, so it works on a copy; the first frame is
    // seeded from the x86 registers.
    CONTEXT context = threadContext;
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context.Eip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Ebp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Esp;
    frame.AddrStack.Mode = AddrModeFlat;
    s_walked = &dump;
    // The limit of 64 frames ends the walk on a damaged stack that leads back into itself.
    while (stack->frames.size() < 64 && walk(IMAGE_FILE_MACHINE_I386, session, nullptr, &frame, &context,
                                             ReadDumpMemory, tableAccess, moduleBase, nullptr)) {
      const uint64_t pc = frame.AddrPC.Offset;
      // A repeated address alone does not end the walk, because a recursive function returns to
      // the same place again and again. Only together with a frame offset of 0 does it count as no
      // progress.
      if (pc == 0 || (!stack->frames.empty() && pc == previous && frame.AddrFrame.Offset == 0)) break;
      stack->frames.push_back(frameAt(pc));
      previous = pc;
    }
    s_walked = nullptr;
  }
  // Without a walk, the faulting frame at least.
  if (stack->frames.empty()) stack->frames.push_back(frameAt(threadContext.Eip));
  if (symbols) cleanup(session);
}

const std::vector<vqctl::CommandDesc>& Commands() {
  static const std::vector<vqctl::CommandDesc> kCommands = {
      {"dump",
       "what a crash or hang dump says: exception, commands\n"
       "under way, modules, stacks, breadcrumbs; with --json\n"
       "one object per entry, each with its \"kind\"",
       {{"FILE", vqctl::ValueKind::kText, "FILE.dmp", 1, 32767}},
       {},
       vqctl::kJsonOption}};
  return kCommands;
}

// The thread's context as the dump holds it, or false.
bool ContextAt(const Dump& dump, uint32_t size, uint32_t rva, CONTEXT* context) {
  const uint8_t* bytes = dump.At(rva, sizeof(CONTEXT));
  // The size the dump records is tested as well as the range in the file, so a shorter context is
  // refused instead of being filled up with the bytes behind it.
  if (!bytes || size < sizeof(CONTEXT)) return false;
  std::memcpy(context, bytes, sizeof *context);
  return true;
}

int Fail(const std::string& path, const std::string& what) {
  // Report lines already printed are pushed out first, so the error comes after them when both
  // streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "vqctl dump: %s: %s\n", path.c_str(), what.c_str());
  return vqctl::kExitFailed;
}

int RunDump(const std::vector<std::string>& args, vqctl::Connection&) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  // The group is its own single command, so the words are parsed against that one descriptor with
  // no command name to look up.
  if (!vqctl::ParseCommandArgs(Commands()[0], args, &parsed, &exitCode)) return exitCode;
  const std::string path = parsed.Text("FILE");
  const MappedFile file(path);
  if (!file.Data()) {
    std::fprintf(stderr, "vqctl dump: cannot read %s (error %lu)\n", path.c_str(), GetLastError());
    return vqctl::kExitFailed;
  }
  Dump dump;
  std::string error;
  if (!dump.file.Open(file.Data(), file.Size(), &error)) return Fail(path, error);
  crash::MinidumpException exception = {};
  const bool crashed = dump.file.Exception(&exception, &error);
  // Exception returns false for a dump without an exception too, as a hang dump may be. Only a
  // filled error text means that the dump could not be read.
  if (!error.empty()) return Fail(path, error);
  uint32_t size = 0;
  if (const uint8_t* memory = dump.file.Stream(crash::kMemoryListStream, &size);
      memory && size >= sizeof(ULONG32) &&
      (size - sizeof(ULONG32)) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR) >=
          reinterpret_cast<const MINIDUMP_MEMORY_LIST*>(memory)->NumberOfMemoryRanges)
    dump.memory = reinterpret_cast<const MINIDUMP_MEMORY_LIST*>(memory);
  ReadModules(dump);
  std::vector<crash::MinidumpThread> threads;
  if (!dump.file.Threads(&threads, &error)) return Fail(path, error);

  vqctl::DumpReport report;
  report.crashed = crashed;
  report.exceptionCode = exception.code;
  report.exceptionAddress = exception.address;
  report.threadId = exception.threadId;
  report.modules = dump.modules;
  report.modulePaths = dump.modulePaths;
  report.crumbs = crash::ReadDumpBreadcrumbs(dump.file);

  // Loaded once for the stacks below and freed after the last of them. If it is null the report
  // still goes on, and WalkStack notes in each stack why it has no frames.
  HMODULE debugHelp = LoadDebugHelpLibrary();
  CONTEXT context = {};
  if (crashed) {
    vqctl::DumpStack stack;
    stack.threadId = exception.threadId;
    if (ContextAt(dump, exception.contextSize, exception.contextRva, &context))
      WalkStack(dump, debugHelp, context, &stack);
    else stack.missing = "no context of the faulting thread";
    report.stacks.push_back(stack);
  }
  // The stacks of the threads whose calls hung.
  std::vector<uint32_t> shown;
  for (const crash::Breadcrumb& crumb : vqctl::RunningOrHung(report.crumbs.crumbs)) {
    // Takes calls marked as hung that have not returned, and one stack per thread. If calls 7 and
    // 9 of the same thread come in that order, its stack is shown once, with hungSequence 7.
    if (!(crumb.flags & breadcrumbs::kHung) || (crumb.flags & breadcrumbs::kReturned) ||
        std::find(shown.begin(), shown.end(), crumb.threadId) != shown.end())
      continue;
    shown.push_back(crumb.threadId);
    vqctl::DumpStack stack;
    stack.threadId = crumb.threadId;
    stack.hungSequence = crumb.sequence;
    const auto thread = std::find_if(threads.begin(), threads.end(),
                                     [&](const crash::MinidumpThread& t) { return t.id == crumb.threadId; });
    // A thread may be absent from the dump's list or have no usable context. Its stack is still
    // added, with the reason, so the hung call does not vanish from the report.
    if (thread != threads.end() && ContextAt(dump, thread->contextSize, thread->contextRva, &context))
      WalkStack(dump, debugHelp, context, &stack);
    else stack.missing = "the dump holds no context of that thread";
    report.stacks.push_back(stack);
  }
  if (debugHelp) FreeLibrary(debugHelp);

  if (vqctl::TheSettings().json) {
    for (const vqctl::Json& object : vqctl::DumpReportJson(report)) vqctl::PrintJson(object);
  } else {
    for (const std::string& line : vqctl::DumpReportText(report)) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  // Checked after printing, so that damaged breadcrumbs do not cost the reader the modules and
  // stacks; the exit code still says that the dump was not read in full.
  if (report.crumbs.state == crash::DumpBreadcrumbs::kDamaged)
    return Fail(path, "damaged breadcrumbs: " + report.crumbs.error);
  return vqctl::kExitOk;
}

const vqctl::GroupRegistration kRegistration({"dump", "dump FILE.dmp [--json]", RunDump, &Commands(),
                                              /*offline=*/true});

}  // namespace
