// Rules of the transport that need no operating system: the pipe's name,
// the tests a side applies to its peer, and the choice of the client that
// gets the service's requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// One client of the service end as the routing of requests sees it. Times
// are readings of one wrapping millisecond clock, the same as `now` below.
struct RequestCandidate {
  bool greeted;              // it sent the library's hello
  uint32_t linkedAt;         // when its connection was made
  uint32_t unfinishedSince;  // since when a frame from it, or a write to it, is unfinished; 0: none is
  bool timedOut;             // its last request ran into its time-out, with no reply since
};

constexpr size_t kNoCandidate = static_cast<size_t>(-1);

// The client that gets the service's next request (relayhub.h, "Which
// client"), as an index into `candidates`, which are in the order they
// linked, oldest first; kNoCandidate when none has sent the hello. A client
// is stalled once unfinished for more than kStalledMs, settled once linked
// for kSettledMs. Among the greeted, linked last first: the first settled one
// that is neither stalled nor timed out; else the first that is neither;
// else the first not stalled; else the last greeted.
size_t ChooseRequestTarget(const std::vector<RequestCandidate>& candidates, uint32_t now);

}  // namespace relayhub
