// What happens when a fault reaches the top of any thread: the dump file is
// named and written, and the crash uploader is started.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>

#include "crash_naming.h"

class CCrashHandler;

// The process's unhandled-exception filter. Returns EXCEPTION_CONTINUE_SEARCH
// under a debugger, for a breakpoint and with crash reports switched off;
// otherwise writes the dump, starts the uploader and returns
// EXCEPTION_EXECUTE_HANDLER. Of threads that fault at the same time only the
// first is handled; the others wait for the process to end.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info);

// True once CrashFilter has taken on a crash: the process is ending.
bool IsCrashUnderWay();

// The work CrashFilter hands to the dump writer thread: name the dump, write
// it for the faulting thread, widen the name and start the uploader.
void HandleCrash(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD faultingThreadId);

// Fills handler.DumpPath after the local time, the client version, the user
// id and the executable's name.
void BuildDumpPath(CCrashHandler& handler);

// Writes a normal minidump of the process into handler.DumpPath; the file
// stays empty when the handler has no dump function.
void WriteMiniDump(CCrashHandler& handler, EXCEPTION_POINTERS* info, DWORD faultingThreadId);

// What every dump of the service is named after, as of now: local time,
// client version, user id, executable and handler.DumpDirectory.
crash::DumpNamePieces CurrentDumpNamePieces(const CCrashHandler& handler);

// Fills the process stream every dump carries with the process's start
// (crash/breadcrumb_stream.h). Called once, by the handler's Install.
void RecordProcessStart();

// Whether a byte begins a two-byte character in the system's code page.
bool IsLeadByte(unsigned char byte);

// Writes a normal minidump of the process with the breadcrumb stream into
// file; exception may be null (a dump of a running process). False without
// a dump function or when the library fails.
bool WriteDumpInto(const CCrashHandler& handler, HANDLE file, MINIDUMP_EXCEPTION_INFORMATION* exception);

// 54936 where the system knows it, otherwise 936; chosen once per process.
UINT GetConversionCodePage();

// The UTF-16 form of narrow text in the given code page; empty when the
// conversion fails.
std::wstring ToWideString(const char* text, UINT codePage);

// Starts FaultSender.exe from the executable's directory with the argument
// cut from the widened dump path, and does not wait for it.
void StartUploader(const CCrashHandler& handler, const std::wstring& widePath);
