// Installing and removing the crash handler: the one place that wires the
// crash path together (the process stream, the dump writer with the crash
// work, the filter, the hang dumps). It sits above all of them; what they
// read of the handler is in crash_handler_win.cpp, below them.
#include "crash_handler_win.h"

#include "crash_filter_win.h"
#include "dump_writer_win.h"
#include "hang_dump_win.h"

namespace {

// How long removing the handler waits for each writer to leave the library.
constexpr DWORD kWriterLeavesMs = 5000;

}  // namespace

CCrashHandler::CCrashHandler() {
  DumpDirectory[0] = '\0';
  DumpPath[0] = '\0';
  Install();
}

CCrashHandler::~CCrashHandler() {
  Uninstall();
  if (Current() == this) SetCurrent(nullptr);
}

void CCrashHandler::Install() {
  LoadDebugHelp();
  FixDumpDirectory();
  FixUploaderPath();
  RecordProcessStart();
  SetCurrent(this);
  // The writer must exist before the filter can be called.
  crash::StartDumpWriter(*this, HandleCrash);
  previousFilter_ = SetUnhandledExceptionFilter(CrashFilter);
  SetErrorMode(SEM_FAILCRITICALERRORS);
}

void CCrashHandler::Uninstall() {
  // A process that ends right after it starts gets here while the writer
  // thread may still be preparing the library, inside it, and one that ends
  // while a call is hung, while a hang dump is being written: the library
  // is released once both have left it, or stays loaded to the end.
  const bool writerLeft = crash::WaitForDumpWriterReady(kWriterLeavesMs) && crash::StopHangDumps(kWriterLeavesMs);
  dumpFunction_ = nullptr;
  if (debugHelp_ && writerLeft) FreeLibrary(debugHelp_);
  debugHelp_ = nullptr;
  SetUnhandledExceptionFilter(previousFilter_);
}
