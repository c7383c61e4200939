// Building download events (message type 1) for the client.
#pragma once

#include "msgcenter/message_payload.h"
#include "vq/vqdatadef.h"

// Appends the 8-byte image of sign: its two words, first word first, each
// little-endian, taken from a copy made by Sign's own assignment, so a Sign
// decides what its copy holds.
void WriteSign(MessageWriter& writer, const Sign& sign);
