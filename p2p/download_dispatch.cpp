// Download commands: a command code, then the command's fields. Fields are
// read in order and reading stops at the first one that does not fit; the
// rest keep their initial values and the engine is called all the same.
#include "download_dispatch.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/service_globals.h"
#include "msgcenter/command_message.h"
#include "msgcenter/service_msg_center.h"
#include "p2p_stub.h"
#include "vq/netfetch.h"

bool ReadSign(MessageReader& reader, Sign& sign) {
  return reader.ReadUInt32(sign.first) && reader.ReadUInt32(sign.second);
}

namespace {

enum DownloadCommand : uint32_t {
  kStartDown = 5,
  kStopDown = 6,
  kDelRes = 7,
  kGetResInfo = 8,
  kStopAll = 10,
  kSetSysMsgWnd = 11,
  kCallEx = 13,
};

// Leaves bytes as the message's reply. Without a message center, a reply
// buffer or a place in the descriptor to store it, there is no reply.
void Reply(MessageDescriptor& descriptor, const uint8_t* bytes, uint32_t length) {
  CServiceMsgCenter* center = g_pMsgCenter.load();
  if (center) StoreReply(*center, descriptor, bytes, length);
}

void StartDownCommand(MessageReader& reader, MessageDescriptor& descriptor, P2PObserver* observer) {
  Sign sign;
  std::string text1, text2;
  uint32_t number1 = 0, number2 = 0, number3 = 4, number4 = 0;
  uint8_t flag = 0;
  // number4 is only read to reach the flag and text 2; it goes nowhere.
  ReadSign(reader, sign) && reader.ReadString(text1) && reader.ReadUInt32(number1) && reader.ReadUInt32(number2) &&
      reader.ReadUInt32(number3) && reader.ReadUInt32(number4) && reader.ReadByte(flag) && reader.ReadString(text2);
  const int32_t result = StartDown(&sign, text1.c_str(), &number1, number2, number3, observer, flag != 0,
                                   text2.c_str());
  const uint8_t reply = static_cast<uint8_t>(result & 0xFF);
  Reply(descriptor, &reply, 1);
}

void StopDownCommand(MessageReader& reader, P2PObserver* observer) {
  Sign sign;
  std::string text;
  ReadSign(reader, sign) && reader.ReadString(text);
  StopDown(&sign, observer, text.c_str());
}

void DelResCommand(MessageReader& reader, P2PObserver* observer) {
  Sign sign;
  ReadSign(reader, sign);
  DelRes(&sign, observer);
}

void GetResInfoCommand(MessageReader& reader, MessageDescriptor& descriptor) {
  Sign sign;
  std::string text;
  ReadSign(reader, sign) && reader.ReadString(text);
  uint32_t outNumber = 0;
  std::string outText;
  GetResInfo(&sign, &outNumber, outText, text.c_str());
  MessageWriter writer;
  writer.WriteUInt32(outNumber);
  writer.WriteString(outText.c_str());
  Reply(descriptor, writer.Data(), writer.Length());
}

void SetSysMsgWndCommand(MessageReader& reader) {
  uint32_t window = 0;
  reader.ReadUInt32(window);
  SetSysMsgWnd(window);
}

// The engine gets a copy of the rest of the payload that lives only for the
// call. The block's size is bounded by the payload actually received.
void CallExCommand(MessageReader& reader) {
  const uint32_t length = reader.Remaining();
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
  if (!copy) return;
  if (length) std::memcpy(copy.get(), reader.Cursor(), length);
  CallEx(copy.get(), length);
}

}  // namespace

VqResult DownloadDispatch(IMessage* message) {
  P2PObserver* observer = g_pP2PStub.load();
  MessageDescriptor* descriptor = CommandDescriptor(message);
  if (!descriptor) return VQ_E_FAIL;

  MessageReader reader(descriptor->payload, descriptor->payloadLength);
  uint32_t code = 0;
  if (!reader.ReadUInt32(code)) return VQ_S_OK;

  // An exception must not unwind into the call-center library: a command
  // whose fields or reply cannot be allocated is dropped.
  try {
    switch (code) {
      case kStartDown: StartDownCommand(reader, *descriptor, observer); break;
      case kStopDown: StopDownCommand(reader, observer); break;
      case kDelRes: DelResCommand(reader, observer); break;
      case kGetResInfo: GetResInfoCommand(reader, *descriptor); break;
      case kStopAll: StopAll(); break;
      case kSetSysMsgWnd: SetSysMsgWndCommand(reader); break;
      case kCallEx: CallExCommand(reader); break;
      default:  // 12 and every code outside 5..13
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  return VQ_S_OK;
}
