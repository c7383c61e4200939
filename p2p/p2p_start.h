// Starting and stopping the peer-to-peer machinery with the service.
#pragma once

#include <cstdint>

// StartVQMV, then StartP2P_V1 with OnP2PStatus. On failure logs
// "StartP2P failed", calls StopP2P and returns false: the service then exits 14.
bool StartPeerToPeer();
// StopP2P; called once, right after the message loop has ended.
void StopPeerToPeer();
// The status callback: a negative status is logged and closes the service.
void OnP2PStatus(const char* name, int32_t status);
