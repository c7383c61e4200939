/*
 * Gathers from Windows what the pipe's access list and the peer checks need. The list is built
 * from the user in this process's token and then converted to a descriptor. Each check asks the
 * pipe for the process at its other end, looks up that process's session or image, and leaves the
 * verdict to the functions of relay_rules.h; a refusal puts its reason in `why`.
 */
#include "relay_security_win.h"

#include <sddl.h>

#include <vector>

#include "relay_rules.h"
#include "relayhub.h"
#include "vq/process_image_win.h"

namespace relayhub {
namespace {

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  // This call has no buffer and only reports the size needed; if the size stays 0, the SID stays
  // empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  std::string sid;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* text = nullptr;
    // The SID lies inside `buffer`, which must outlive this call. The text is a separate
    // allocation, copied before LocalFree.
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

std::string PipeAccessList() {
  const std::string user = CurrentUserSid();
  if (user.empty()) return "";
  return "D:P(A;;GA;;;" + user + ")(A;;GA;;;SY)";
}

PSECURITY_DESCRIPTOR MakePipeSecurityDescriptor() {
  const std::string sddl = PipeAccessList();
  if (sddl.empty()) return nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return descriptor;
}

bool ClientOnPipeAccepted(HANDLE serverEnd, DWORD& clientPid, std::string& why) {
  clientPid = 0;
  if (!GetNamedPipeClientProcessId(serverEnd, &clientPid)) {
    why = "client process unknown";
    return false;
  }
  DWORD clientSession = 0, ownSession = 0;
  // The lookup's result is kept because a failed one leaves clientSession at 0, which is also a
  // valid session number.
  const bool known = ProcessIdToSessionId(clientPid, &clientSession) != 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &ownSession);
  if (ClientSessionAccepted(known, clientSession, ownSession)) return true;
  why = known ? "client in session " + std::to_string(clientSession) + ", not " + std::to_string(ownSession)
              : "client session unknown";
  return false;
}

std::string ExpectedServerImage() {
  char buffer[MAX_PATH] = "";
  const DWORD n = GetEnvironmentVariableA(kServerImageVariable, buffer, MAX_PATH);
  // On success n excludes the terminating null; when the buffer is too small it is the size
  // required. A value of 259 characters is thus taken, while an unset or longer one gives the
  // default.
  return (n > 0 && n < MAX_PATH) ? std::string(buffer, n) : std::string(kDefaultServerImage);
}

bool ServerOnPipeAccepted(HANDLE clientEnd, DWORD& serverPid, std::string& why) {
  serverPid = 0;
  if (!GetNamedPipeServerProcessId(clientEnd, &serverPid)) {
    why = "server process unknown";
    return false;
  }
  const std::string image = vq::ImagePathOf(serverPid);
  const std::string expected = ExpectedServerImage();
  if (ServerImageAccepted(image, expected)) return true;
  why = "server image \"" + image + "\" is not " + expected;
  return false;
}

}  // namespace relayhub
