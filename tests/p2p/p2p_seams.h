// Link-time stand-ins for everything the download bridge calls outside
// itself: the netfetch and VqMV exports, YL_Log, PostToControlWindow and the
// message center's send and reply-buffer operations. Each call is recorded
// as one line in Seams().calls, in the order it happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vq/netfetch.h"
#include "vq/vqmv.h"

struct SentMessage {
  uint32_t type;
  std::vector<uint8_t> bytes;
  bool wantsReply;
};

struct SeamState {
  std::vector<std::string> calls;
  std::vector<SentMessage> sent;
  std::vector<std::string> logFormats;  // the raw format of each YL_Log call

  // What the seams hand back.
  int32_t startDownResult = 0;
  int32_t startP2PResult = 1;
  uint32_t resInfoNumber = 0;
  std::string resInfoText;
  bool refuseReply = false;

  // What CallEx received: the block's bytes and address.
  std::vector<uint8_t> callExBlock;
  const void* callExAddress = nullptr;
  P2PStatusCallback statusCallback = nullptr;

  // Reply buffers handed out by AllocReply (owned here).
  std::vector<std::vector<uint8_t>> replyBuffers;
};

SeamState& Seams();
// Clears every record and puts the results back to their defaults.
void ResetSeams();
