/*
 * Replaces the engine, peer-to-peer, logging, control-window and message-center functions with
 * recorders, so the bridge can be tested without the real ones. Most calls append one line of text
 * to a shared list, which keeps their order across components; messages to the client go to a list
 * of their own. Results that a test wants returned are set in the same state beforehand. Nothing
 * locks that state, so calls must not overlap between threads.
 */
#include "p2p_seams.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "common/control_window.h"
#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/p2p_stub.h"
#include "vq/vqlog.h"

SeamState& Seams() {
  static SeamState state;
  return state;
}

// Assigns into the same object, so references from Seams() stay valid, but pointers handed out by
// AllocReply do not. Configured results return to their defaults too, so set them after the reset.
void ResetSeams() { Seams() = SeamState(); }

namespace {

std::string SignText(const Sign* sign) {
  return sign ? std::to_string(sign->first) + "," + std::to_string(sign->second) : "null";
}

// "stub" for the service's observer in g_pP2PStub, so a row can say which
// observer the engine was handed.
std::string ObserverText(const P2PObserver* observer) {
  if (!observer) return "null";
  return observer == g_pP2PStub.load() ? "stub" : "other";
}

// The quotes keep an empty text ('') distinct from a null pointer (null).
std::string Text(const char* text) { return text ? "'" + std::string(text) + "'" : "null"; }

void Record(const std::string& line) { Seams().calls.push_back(line); }

}  // namespace

int32_t StartDown(Sign* sign, const char* text1, uint32_t* number1, uint32_t number2, uint32_t number3,
                  P2PObserver* observer, bool flag, const char* text2) {
  // The line holds the value behind number1, not its address, for example: StartDown 1,2 'a' 3 40
  // 50 stub true 'b'.
  std::ostringstream line;
  line << "StartDown " << SignText(sign) << " " << Text(text1) << " "
       << (number1 ? std::to_string(*number1) : "null") << " " << number2 << " " << number3 << " "
       << ObserverText(observer) << " " << (flag ? "true" : "false") << " " << Text(text2);
  Record(line.str());
  return Seams().startDownResult;
}

int32_t StopDown(Sign* sign, P2PObserver* observer, const char* text) {
  Record("StopDown " + SignText(sign) + " " + ObserverText(observer) + " " + Text(text));
  return 0;
}

int32_t DelRes(Sign* sign, P2PObserver* observer) {
  Record("DelRes " + SignText(sign) + " " + ObserverText(observer));
  return 0;
}

int32_t GetResInfo(Sign* sign, uint32_t* outNumber, std::string& outText, const char* text) {
  // The out-values as the dispatcher preset them.
  Record("GetResInfo " + SignText(sign) + " " + (outNumber ? std::to_string(*outNumber) : "null") + " '" + outText +
         "' " + Text(text));
  // Written only after the line above is recorded; otherwise the journal would show these values
  // instead of the caller's presets.
  if (outNumber) *outNumber = Seams().resInfoNumber;
  outText = Seams().resInfoText;
  return 0x7FFFFFFF;
}

int32_t StopAll() {
  Record("StopAll");
  return 0;
}

int32_t SetSysMsgWnd(uint32_t window) {
  Record("SetSysMsgWnd " + std::to_string(window));
  return 0;
}

int32_t CallEx(void* block, uint32_t length) {
  Record("CallEx " + std::to_string(length));
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  Seams().callExAddress = block;
  // Copies the bytes because the block belongs to the caller and may be gone after the return; the
  // saved address is for comparison only.
  Seams().callExBlock.assign(bytes, bytes + length);
  return 0;
}

int32_t StartVQMV(const char* first, const char* second) {
  Record("StartVQMV " + Text(first) + " " + Text(second));
  return 0;
}

int32_t StartP2P_V1(P2PStatusCallback callback) {
  // Kept so that a test can report a status itself; the callback is not run during the start.
  Seams().statusCallback = callback;
  Record(std::string("StartP2P_V1 ") + (callback ? "callback" : "null"));
  return Seams().startP2PResult;
}

int32_t StopP2P() {
  Record("StopP2P");
  return 0;
}

void YL_Log(const std::string& module, int level, const std::string& tag, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The raw format is kept beside the expanded text, which is cut at 511 characters, so a test can
  // check that outside data was passed as an argument and not as the format.
  Seams().logFormats.push_back(format);
  Record("YL_Log " + module + " " + std::to_string(level) + " " + tag + " [" + text + "]");
}

bool PostToControlWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Record("Post " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
  return true;
}

// The message center as the bridge sees it: sends are recorded, reply
// buffers come from here unless a test refuses them.
VqResult VQ_STDCALL CMsgCenter::QueryInterface(const VqGuid&, void** out) {
  // Clears the out pointer before failing, so the caller is not left with a stale one.
  if (out) *out = nullptr;
  return VQ_E_FAIL;
}
VqResult VQ_STDCALL CMsgCenter::OnMessage(IMessage*) { return VQ_S_OK; }
VqResult VQ_STDCALL CServiceMsgCenter::OnMessage(IMessage*) { return VQ_S_OK; }

VqResult CMsgCenter::SendToClient(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint8_t** reply,
                                  uint32_t* replyLength) {
  // The payload is copied, so the sender may release its buffer at once. Asking for either reply
  // value counts as wanting a reply, yet neither is written.
  Seams().sent.push_back({type, std::vector<uint8_t>(payload, payload + payloadLength), reply || replyLength});
  return VQ_S_OK;
}

uint8_t* CMsgCenter::AllocReply(uint32_t size) {
  Record("AllocReply " + std::to_string(size));
  if (Seams().refuseReply) return nullptr;
  // A size of zero still gets one byte, so null means only a refusal. The state owns the buffer
  // until the next reset.
  Seams().replyBuffers.emplace_back(size ? size : 1);
  return Seams().replyBuffers.back().data();
}

// Only records the call; the bytes stay readable for later checks.
void CMsgCenter::FreeReply(uint8_t*) { Record("FreeReply"); }
