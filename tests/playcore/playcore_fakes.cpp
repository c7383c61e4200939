/*
 * Records what the code under test does to its engine, its messages and the message center, and
 * answers from values a test sets beforehand. Engine operations become text lines whose name also
 * selects the scripted result, while loading, factory and lifetime steps go into one event list so
 * that their order can be compared. The message center's methods work on one shared state, with a
 * mutex around its sends and its count of reply buffers. AllocReply raises that count; FreeReply,
 * or the message that ends up holding the buffer, lowers it again.
 */
#include "playcore_fakes.h"

#include <cstdio>
#include <cstring>

#include "msgcenter/service_msg_center.h"
#include "playcore/engine_library.h"

// ---- ScriptedEngine ----

uint32_t ScriptedEngine::Call(const std::string& line) {
  calls.push_back(line);
  // Results are looked up by the text before the parenthesis, so "Request7(5,6)" uses the entry
  // for Request7 whatever its arguments are; a name without an entry gives 0.
  const std::string name = line.substr(0, line.find('('));
  auto it = results.find(name);
  return it == results.end() ? 0 : it->second;
}

uint32_t ScriptedEngine::Call(const std::string& name, std::initializer_list<uint32_t> args) {
  std::string line = name + "(";
  bool first = true;
  for (uint32_t a : args) {
    if (!first) line += ",";
    line += std::to_string(a);
    first = false;
  }
  return Call(line + ")");
}

uint32_t ScriptedEngine::Initialize(IMediaCallback* cb, uint32_t a, uint32_t b, uint32_t c) {
  callback = cb;
  // Goes into the library's list as well as into calls, so a test can place it among load, find,
  // factory and free.
  LibraryState().events.push_back("Initialize");
  return Call("Initialize", {a, b, c});
}

uint32_t ScriptedEngine::Uninitialize() {
  LibraryState().events.push_back("Uninitialize");
  return Call("Uninitialize()");
}

uint32_t ScriptedEngine::SubmitItem(MediaItem* item) {
  {
    // Read before the call is logged, so a test can tell which messages had gone out by then. The
    // lock ends with the block and is not held during Call.
    std::lock_guard<std::mutex> lock(CenterState().mutex);
    sentBeforeSubmit = CenterState().sent.size();
  }
  lastItem = *item;
  return Call("SubmitItem", {item->word0, item->word8});
}

uint32_t ScriptedEngine::Request10(float v) {
  char text[32];
  // %g drops trailing zeros: 0.5 is logged as Request10(0.5) and 1 as Request10(1).
  std::snprintf(text, sizeof text, "Request10(%g)", static_cast<double>(v));
  return Call(text);
}

uint32_t ScriptedEngine::Request4098(uint32_t first, uint8_t* data, int32_t length) {
  // The block holds length bytes and two zeros after them.
  lastData.assign(data, data + length + 2);
  return Call("Request4098", {first, static_cast<uint32_t>(length)});
}

uint32_t ScriptedEngine::Request15(uint8_t* block) { return Call("Request15(" + Hex(block, 56) + ")"); }

uint32_t ScriptedEngine::QueryMediaInfo(IMediaInfo** out) {
  *out = mediaInfo;
  return Call("QueryMediaInfo()");
}

// ---- ScriptedMediaInfo ----

void ScriptedMediaInfo::GetBlock3(uint8_t* block56) {
  order.push_back("GetBlock3");
  std::memcpy(block56, block, sizeof block);
}

void ScriptedMediaInfo::GetList16(const uint32_t** items, uint32_t* count) {
  order.push_back("GetList16");
  // With listSet false the caller's pointer stays as it was while the count is still written, so a
  // test can report a count without a list.
  if (listSet) *items = list.data();
  *count = listCount;
}

void ScriptedMediaInfo::GetPercent20(uint32_t* p, uint32_t* s) {
  order.push_back("GetPercent20");
  *p = percent;
  *s = percentSecond;
}

void ScriptedMediaInfo::Text(int n, char* buffer, uint32_t capacity) {
  order.push_back("GetText" + std::to_string(n));
  auto it = texts.find(n);
  if (it == texts.end()) return;
  // Copies at most capacity bytes and adds no terminator: a 10-byte text in an 8-byte buffer fills
  // all 8.
  const size_t count = it->second.size() < capacity ? it->second.size() : capacity;
  std::memcpy(buffer, it->second.data(), count);
}

// ---- ScriptedMessage ----

ScriptedMessage::ScriptedMessage(const Bytes& payload, bool withDescriptor)
    : withDescriptor(withDescriptor), payload_(payload) {
  descriptor.type = 2;
  // An empty payload still has a valid pointer: only a null pointer is "missing".
  payload_.reserve(1);
  // Taken after the reserve, which may move the storage. The descriptor points into this object,
  // so the message must outlive its use.
  descriptor.payload = payload_.data();
  descriptor.payloadLength = static_cast<uint32_t>(payload_.size());
  descriptor.replyBuffer = &reply;
  descriptor.replyLength = &replyLength;
}

ScriptedMessage::~ScriptedMessage() {
  // Stands in for the library, which takes the reply buffer back.
  if (reply) {
    // Pairs with the new[] and the count in AllocReply. A buffer already given to FreeReply must
    // not stay in reply, or it would be deleted and counted down twice.
    delete[] reply;
    std::lock_guard<std::mutex> lock(CenterState().mutex);
    --CenterState().liveReplyBuffers;
  }
}

std::optional<Bytes> ScriptedMessage::Reply() const {
  if (!reply) return std::nullopt;
  return Bytes(reply, reply + replyLength);
}

VqResult ScriptedMessage::GetDescriptor(MessageDescriptor** out) {
  *out = withDescriptor ? &descriptor : nullptr;
  return withDescriptor ? 0 : VQ_E_FAIL;
}

// ---- message center seam ----

FakeCenterState& CenterState() {
  static FakeCenterState state;
  return state;
}

void ResetCenterState() {
  FakeCenterState& s = CenterState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // liveReplyBuffers is not reset, so a buffer still held goes on counting into the next test.
  s.sent.clear();
  s.refuseReplyBuffers = false;
}

VqResult CMsgCenter::QueryInterface(const VqGuid&, void** out) {
  *out = nullptr;
  return VQ_E_FAIL;
}
VqResult CMsgCenter::OnMessage(IMessage*) { return 0; }
VqResult CServiceMsgCenter::OnMessage(IMessage*) { return 0; }
bool CMsgCenter::InitMsgCenter(const std::string&) { return true; }
bool CMsgCenter::UninitMsgCenter() { return true; }

VqResult CMsgCenter::SendToClient(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint8_t** reply,
                                  uint32_t* replyLength) {
  FakeCenterState& s = CenterState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The payload is copied, so the record outlasts the caller's buffer. Either reply pointer alone
  // counts as wanting a reply; neither is written through.
  s.sent.push_back({type, Bytes(payload, payload + payloadLength), reply != nullptr || replyLength != nullptr});
  return 0;
}

uint8_t* CMsgCenter::AllocReply(uint32_t size) {
  FakeCenterState& s = CenterState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Refuses before the count is raised, so a refusal leaves nothing to free.
  if (s.refuseReplyBuffers) return nullptr;
  ++s.liveReplyBuffers;
  return new uint8_t[size];
}

void CMsgCenter::FreeReply(uint8_t* buffer) {
  FakeCenterState& s = CenterState();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.liveReplyBuffers;
  delete[] buffer;
}

// ---- engine library seam ----

FakeLibraryState& LibraryState() {
  static FakeLibraryState state;
  return state;
}

namespace {
// Only its address is used: as the module handle, it lets find and free tell whether they were
// given what load returned.
int g_moduleToken;
IAudioEngine* FakeFactory() {
  LibraryState().events.push_back("factory");
  return LibraryState().factoryResult;
}
}  // namespace

void* LoadEngineLibrary() {
  LibraryState().events.push_back("load");
  return LibraryState().libraryPresent ? &g_moduleToken : nullptr;
}

GetAudioEngineFn FindEngineFactory(void* module) {
  LibraryState().events.push_back(module == &g_moduleToken ? "find" : "find(bad module)");
  return LibraryState().exportPresent ? FakeFactory : nullptr;
}

void FreeEngineLibrary(void* module) {
  LibraryState().events.push_back(module == &g_moduleToken ? "free" : "free(bad module)");
}
