// What `vqctl dump` prints, as plain text work: addresses as module+offset
// and the breadcrumb lines (exception names: crash/crash_text.h). The
// reading of the dump itself is Win32 glue (dump_command_win.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crash/breadcrumb_stream.h"

namespace vqctl {

struct DumpModule {
  uint64_t base;
  uint32_t size;
  std::string name;  // file name without its folder
};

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

// The commands whose call had not returned or was reported hung, in the
// order given.
std::vector<crash::Breadcrumb> RunningOrHung(const std::vector<crash::Breadcrumb>& crumbs);

}  // namespace vqctl
