#include "dump_writer_win.h"

#include <process.h>

#include "crash_handler_win.h"

namespace crash {

namespace {

// All set once by StartDumpWriter, before the filter is installed.
HANDLE s_request = nullptr;  // set by the faulting thread
HANDLE s_handled = nullptr;  // set when the crash has been handled (manual reset)
HANDLE s_ready = nullptr;    // set once the writer has prepared the library (manual reset)
DWORD s_writerThreadId = 0;
CCrashHandler* s_handler = nullptr;
CrashWork s_work = nullptr;

// Handed over by the faulting thread before it sets s_request.
EXCEPTION_POINTERS* volatile s_exception = nullptr;
volatile DWORD s_faultingThreadId = 0;

unsigned __stdcall WriterMain(void*) {
  s_handler->PrepareSymbolHandler();
  SetEvent(s_ready);
  WaitForSingleObject(s_request, INFINITE);
  s_work(*s_handler, s_exception, s_faultingThreadId);
  SetEvent(s_handled);
  return 0;
}

}  // namespace

bool StartDumpWriter(CCrashHandler& handler, CrashWork work) {
  s_handler = &handler;
  s_work = work;
  s_request = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  s_handled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  s_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!s_request || !s_handled || !s_ready) return false;
  unsigned threadId = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, WriterMain, nullptr, 0, &threadId);
  if (!thread) return false;
  // The thread lives until the process ends; its handle is not needed.
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  s_writerThreadId = threadId;
  return true;
}

void HandleCrashOnWriter(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD timeoutMs) {
  if (!s_writerThreadId) {
    if (s_work) s_work(handler, info, GetCurrentThreadId());
    if (s_handled) SetEvent(s_handled);
    return;
  }
  s_exception = info;
  s_faultingThreadId = GetCurrentThreadId();
  SetEvent(s_request);
  WaitForSingleObject(s_handled, timeoutMs);
}

void WaitForHandledCrash(DWORD timeoutMs) {
  if (s_handled) WaitForSingleObject(s_handled, timeoutMs);
  else Sleep(timeoutMs);
}

bool WaitForDumpWriterReady(DWORD timeoutMs) {
  if (!s_writerThreadId || !s_ready || IsDumpWriterThread()) return true;
  return WaitForSingleObject(s_ready, timeoutMs) == WAIT_OBJECT_0;
}

bool IsDumpWriterThread() { return s_writerThreadId != 0 && GetCurrentThreadId() == s_writerThreadId; }

}  // namespace crash
