#pragma once

#include "vq/callcenter.h"

// Executes one MSG_DOWNLOAD message on the download engine; runs on the
// delivery thread.
VqResult DownloadDispatch(IMessage* message);
