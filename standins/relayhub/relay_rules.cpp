/*
 * Turns the caller's arguments into names and decisions, with no state kept between calls. Both
 * ends derive the pipe's name from the same channel and directory, and the event's name from that
 * pipe name, so they meet without exchanging anything. The acceptance tests and the choice of a
 * client work on facts and a clock reading that the caller has already gathered.
 */
#include "relay_rules.h"

#include <cstdio>

#include "relayhub.h"

namespace relayhub {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string NormalisedDirectory(const char* directory) {
  std::string out;
  // Null reads as an empty directory. "C:/Data/" and "c:\data" both end up as "c:\data".
  for (const char* p = directory ? directory : ""; *p; ++p) out += *p == '/' ? '\\' : LowerAscii(*p);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// FNV-1a, 64 bits: stable across builds and platforms.
uint64_t Hash64(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool PipeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Milliseconds from `since` to `now`; a reading taken just after `now` (a
// clock read on another thread) counts as no time at all.
uint32_t Elapsed(uint32_t since, uint32_t now) {
  // The unsigned difference survives the clock's wrap: since 0xFFFFFFFB and now 5 give 10. Read as
  // signed, a `since` slightly ahead turns negative and becomes 0 instead of some 49 days.
  const int32_t passed = static_cast<int32_t>(now - since);
  return passed < 0 ? 0 : static_cast<uint32_t>(passed);
}

}  // namespace

std::string PipeNameFor(const char* channel, const char* directory) {
  const std::string name = channel ? channel : "";
  std::string shown;
  for (char c : name) shown += PipeNameChar(c) ? c : '_';
  // The raw name goes into the hash, so channels that show alike stay apart.
  const uint64_t hash = Hash64(name + '\n' + NormalisedDirectory(directory));
  // Sixteen hex digits and the terminating null.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return "\\\\.\\pipe\\vq-callcenter-" + shown + "-" + digits;
}

std::string DoorbellNameFor(const std::string& pipeName) {
  const size_t slash = pipeName.find_last_of('\\');
  return "Local\\" + pipeName.substr(slash == std::string::npos ? 0 : slash + 1) + "-up";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ServerImageAccepted(const std::string& serverImagePath, const std::string& expectedBaseName) {
  const std::string base = BaseName(serverImagePath);
  if (base.empty() || base.size() != expectedBaseName.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (LowerAscii(base[i]) != LowerAscii(expectedBaseName[i])) return false;
  return true;
}

bool ClientSessionAccepted(bool clientSessionKnown, uint32_t clientSession, uint32_t ownSession) {
  return clientSessionKnown && clientSession == ownSession;
}

size_t ChooseRequestTarget(const std::vector<RequestCandidate>& candidates, uint32_t now) {
  size_t answering = kNoCandidate, steady = kNoCandidate, any = kNoCandidate;
  // One pass from the newest link back: the first settled, responsive client returns at once,
  // while the three indexes remember the newest fallback of each weaker grade. The test precedes
  // the decrement, so index 0 is visited and an empty list gives kNoCandidate.
  for (size_t i = candidates.size(); i-- > 0;) {
    const RequestCandidate& c = candidates[i];
    if (!c.greeted) continue;  // not a client of the library, or not yet
    if (any == kNoCandidate) any = i;
    // Zero means nothing is unfinished, so it must not be measured as a time.
    if (c.unfinishedSince && Elapsed(c.unfinishedSince, now) > kStalledMs) continue;
    if (steady == kNoCandidate) steady = i;
    if (c.timedOut) continue;
    if (Elapsed(c.linkedAt, now) >= kSettledMs) return i;
    if (answering == kNoCandidate) answering = i;
  }
  return answering != kNoCandidate ? answering : steady != kNoCandidate ? steady : any;
}

}  // namespace relayhub
