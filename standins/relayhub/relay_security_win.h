// The pipe's access list and the checks each side makes of its peer.
#pragma once

#include <windows.h>

#include <string>

namespace relayhub {

// "D:P(A;;GA;;;<current user>)(A;;GA;;;SY)": a protected list that grants
// the current user and SYSTEM, and nobody else. Empty when the user's SID
// cannot be read.
std::string PipeAccessList();

// A security descriptor made from PipeAccessList(), to free with LocalFree;
// null on failure.
PSECURITY_DESCRIPTOR MakePipeSecurityDescriptor();

// The service's check of a connected client end: same session as ours.
bool ClientOnPipeAccepted(HANDLE serverEnd, DWORD& clientPid, std::string& why);

// The client's check of the server: its image is the expected executable
// (kDefaultServerImage, or %VQ_RELAY_SERVER_IMAGE%).
bool ServerOnPipeAccepted(HANDLE clientEnd, DWORD& serverPid, std::string& why);
std::string ExpectedServerImage();

}  // namespace relayhub
