// Building and sending download events (message type 1) to the client.
#pragma once

#include "msgcenter/message_payload.h"
#include "vq/vqdatadef.h"

// Appends the 8-byte image of sign, first word first. The bytes are produced
// by Sign's own assignment, so a Sign decides what its copy holds.
void WriteSign(MessageWriter& writer, const Sign& sign);

// Sends the writer's bytes as a download event when the message center
// exists; the result is not looked at (events are sent and forgotten).
void SendDownloadEvent(const MessageWriter& writer);
