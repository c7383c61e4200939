#include "download_events.h"

#include <cstring>

#include "host/service_globals.h"
#include "msgcenter/service_msg_center.h"

void WriteSign(MessageWriter& writer, const Sign& sign) {
  writer.Reserve(sizeof(Sign));
  // The reserved bytes may sit at any offset, so the assignment goes to an
  // aligned Sign and its image is copied into place.
  Sign image;
  image = sign;
  std::memcpy(writer.Cursor(), &image, sizeof(Sign));
  writer.Advance(sizeof(Sign));
}

void SendDownloadEvent(const MessageWriter& writer) {
  MsgCenterUse use;
  if (CServiceMsgCenter* center = use.Get())
    center->SendToClient(MSG_DOWNLOAD, writer.Data(), writer.Length(), nullptr, nullptr);
}
