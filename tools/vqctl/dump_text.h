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

// One line per command, newest first: its sequence, time, thread, type, code
// and payload length, then "running" for a command whose call had not
// returned when the dump was written (with "faulting thread" when it ran on
// the thread that faulted), or "returned"; "hung" when it was reported hung.
std::vector<std::string> BreadcrumbLines(const std::vector<crash::Breadcrumb>& crumbs,
                                         uint32_t faultingThreadId);

}  // namespace vqctl
