#pragma once

#include "msgcenter/message_payload.h"
#include "vq/callcenter.h"
#include "vq/vqdatadef.h"

// Executes one MSG_DOWNLOAD message on the download engine; runs on the
// delivery thread. E_FAIL when the message, its descriptor or its payload is
// missing, else 0.
VqResult DownloadDispatch(IMessage* message);

// Overwrites sign's first, then its second word with the next two u32 values.
// A word that cannot be read keeps its value; false unless both were read.
bool ReadSign(MessageReader& reader, Sign& sign);
