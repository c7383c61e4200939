// What `vqctl dump` prints, as plain text work: the report read out of a
// dump (DumpReport), written as lines of text or as JSON objects, one per
// line, in the same order. Exception names: crash/crash_text.h. The reading
// of the dump itself is Win32 glue (dump_command_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/breadcrumb_stream.h"
#include "crash/minidump_reader.h"

namespace vqctl {

struct DumpModule {
  uint64_t base;
  uint32_t size;
  std::string name;  // file name without its folder
};

// The module that holds address, or null.
const DumpModule* ModuleAt(const std::vector<DumpModule>& modules, uint64_t address);

// "AudioEngine.dll+0x2b35", or the bare address in hex when no module holds it.
std::string ModuleOffset(const std::vector<DumpModule>& modules, uint64_t address);

// "2026-12-24 10:37:08.110123 UTC"
std::string UtcMicrosText(uint64_t micros);

// One line per command, in the order given: its sequence, time, thread,
// type, code with the command's name ("code 10 set-volume", "code 99
// unknown", "code none"), payload length, then "running" for a command whose
// call had not returned when the dump was written (with "faulting thread"
// when it ran on the thread that faulted), or "returned"; "hung" when it was
// reported hung. With facts, a command that cannot be true ends in
// "[cannot be true: <why>; ...]" (crash::BreadcrumbDoubts).
std::vector<std::string> BreadcrumbLines(const std::vector<crash::Breadcrumb>& crumbs, uint32_t faultingThreadId,
                                         const crash::DumpFacts* facts = nullptr);

// The same command as one JSON object of the given kind ("breadcrumb", or
// "command" among the running and hung ones):
//   {"kind":"breadcrumb","sequence":9,"time_us":1798106400000005,
//    "time":"2026-12-24 10:00:00.000005 UTC","thread":44,"type":2,"code":4,
//    "name":"request4","length":4,"state":"running","faulting_thread":true,
//    "hung":false}
// "code" and "name" null for a command without a code; with facts, a
// command that cannot be true adds "cannot_be_true": [<why>, ...].
nlohmann::ordered_json BreadcrumbJson(const crash::Breadcrumb& crumb, uint32_t faultingThreadId,
                                      const crash::DumpFacts* facts, const char* kind);

// The commands whose call had not returned or was reported hung, in the
// order given.
std::vector<crash::Breadcrumb> RunningOrHung(const std::vector<crash::Breadcrumb>& crumbs);

// One frame of a walked stack.
struct DumpFrame {
  uint64_t address;
  std::string function;       // empty when no symbol names the address
  uint64_t displacement = 0;  // from the function's start
};

// A thread's stack as the report shows it.
struct DumpStack {
  uint32_t threadId = 0;
  uint32_t hungSequence = 0;  // 0: the faulting thread's stack; else the hung command's
  std::vector<DumpFrame> frames;
  std::string missing;  // without frames: why ("no context of the faulting thread")
};

// Everything the report says, read out of the dump once.
struct DumpReport {
  bool crashed = false;  // else a hang dump
  uint32_t exceptionCode = 0;
  uint64_t exceptionAddress = 0;
  uint32_t threadId = 0;  // the faulting thread
  std::vector<DumpModule> modules;
  std::vector<std::string> modulePaths;  // each module's full path, in the order of modules
  std::vector<DumpStack> stacks;         // the faulting thread's first, then the hung threads'
  crash::DumpBreadcrumbs crumbs;
};

// The report as text, one line each: the exception (or that it is a hang
// dump) with the faulting address and thread, "running and hung commands",
// "modules", the stacks, "breadcrumbs (newest first)"; the entries under
// each heading indented by two spaces.
std::vector<std::string> DumpReportText(const DumpReport& report);

// The same, in the same order, as JSON objects, each with a "kind":
// "exception" (code as "0x%08X" text, name) or "hang"; "address" (the
// faulting place: address, module or null, offset, and "place" as
// ModuleOffset writes it); "thread"; a "command" per running or hung command;
// a "module" each (base, size, name, path); a "frame" per frame of each
// stack (thread, "stack" "faulting" or "hung" with the hung command's
// sequence as "command", index, the place as for "address", "function" or
// null, displacement); a "breadcrumb" each (BreadcrumbJson). Headings and
// the text form's notes in brackets have no object: a section without
// entries has none.
std::vector<nlohmann::ordered_json> DumpReportJson(const DumpReport& report);

}  // namespace vqctl
