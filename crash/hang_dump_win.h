// A dump of the running service for an engine call found hung: all threads'
// stacks and the breadcrumbs, as a crash dump has, but no exception. Named
// by crash::FormatHangDumpPath in the dump folder, so that no crash tool
// takes it for a crash; no uploader is started, and only the
// kHangDumpsKept newest hang dumps are kept.
#pragma once

#include <cstddef>

#include "common/breadcrumbs.h"

namespace crash {

constexpr std::size_t kHangDumpsKept = 3;

// Starts a thread that writes one hang dump for the call, logs its name and
// deletes the hang dumps beyond the kHangDumpsKept newest; returns at once.
// Dumps are written one at a time. Nothing is written without the crash
// handler's dump function, nor once a crash is being handled.
void WriteHangDump(const breadcrumbs::HungCall& call);

// Writes no hang dump from now on, and waits, at most timeoutMs, until the
// one being written (if any) is done; false when it is still being written.
bool StopHangDumps(unsigned long timeoutMs);

}  // namespace crash
