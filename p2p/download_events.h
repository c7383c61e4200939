// Building download events (message type 1) for the client.
#pragma once

#include "msgcenter/message_payload.h"
#include "vq/vqdatadef.h"

// Appends the 8-byte image of sign, first word first. The bytes are produced
// by Sign's own assignment, so a Sign decides what its copy holds.
void WriteSign(MessageWriter& writer, const Sign& sign);
