// The thread that writes the dump. A faulting thread may have no stack left
// (a stack overflow), and the debug-help library needs plenty, so the dump is
// written by a thread created when the handler is installed: the faulting
// thread hands over its exception information and its id, and waits. What the
// thread does with them (name the dump, write it, start the uploader) is the
// crash work given to it when it starts.
#pragma once

#include <windows.h>

class CCrashHandler;

namespace crash {

// What the writer runs for a crash, with the faulting thread's id.
using CrashWork = void (*)(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD faultingThreadId);

// Creates the writer thread, which prepares the handler's debug-help library
// and then waits to run `work` for a crash. Returns false when it could not
// be created; crashes are then handled on the faulting thread.
bool StartDumpWriter(CCrashHandler& handler, CrashWork work);

// Runs the crash work on the writer thread and waits for it, at most
// timeoutMs. Falls back to the calling thread when there is no writer.
void HandleCrashOnWriter(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD timeoutMs);

// Waits, at most timeoutMs, until HandleCrashOnWriter has finished.
void WaitForHandledCrash(DWORD timeoutMs);

// True on the writer thread itself.
bool IsDumpWriterThread();

// The debug-help library serves one thread at a time: a dump written on
// another thread (a hang dump, a test) waits, at most timeoutMs, until the
// writer thread has prepared the library. The writer itself never waits.
// Returns false when the writer is still preparing it.
bool WaitForDumpWriterReady(DWORD timeoutMs);

}  // namespace crash
