// Rules of the transport that need no operating system: the pipe's name and
// the tests a side applies to its peer.
#pragma once

#include <cstdint>
#include <string>

namespace relayhub {

// \\.\pipe\vq-callcenter-<channel>-<16 hex digits>. The digits hash the
// channel and the directory, lower-cased (ASCII), with '/' read as '\' and
// trailing separators dropped, so spellings of one folder meet and different
// folders never do. Characters a pipe name should not carry become '_'.
std::string PipeNameFor(const char* channel, const char* directory);

// The name of the event the service end sets once its pipe exists, so that a
// waiting client links at once: Local\<the pipe's own name>-up.
std::string DoorbellNameFor(const std::string& pipeName);

// The last component of a path ('\' or '/' separated).
std::string BaseName(const std::string& path);

// The client's test of the server: its image's base name equals the expected
// one, ignoring ASCII case. An empty image (it could not be read) fails.
bool ServerImageAccepted(const std::string& serverImagePath, const std::string& expectedBaseName);

// The service's test of a client: both sessions are known and equal.
bool ClientSessionAccepted(bool clientSessionKnown, uint32_t clientSession, uint32_t ownSession);

}  // namespace relayhub
