// The typed playback and download calls: each names its command's fields in
// the protocol description (vq_protocol), which encodes and checks them, and
// reads its reply through the same description, which refuses a reply that
// is too short, too long or of another shape.
#include <algorithm>
#include <utility>

#include "client_internal.h"
#include "protocol.h"
#include "vq/service_protocol.h"

namespace vq {
namespace {

using protocol::Arguments;
using protocol::Kind;
using protocol::MessageDesc;
using protocol::ReplyKind;
using protocol::Value;

// Copies error, status and detail from one result type to another and leaves the value as
// Result<T> makes it. A caller has to fill in the value itself, and does so after it has seen that
// the copied outcome is ok.
template <class T, class U>
Result<T> Carry(const Result<U>& from) {
  Result<T> to;
  to.error = from.error;
  to.status = from.status;
  to.detail = from.detail;
  return to;
}

// Makes a result for a failure found on this side, before anything is sent, so status keeps its
// default: no transport status exists yet.
template <class T>
Result<T> Failed(ClientError error, std::string detail) {
  Result<T> result;
  result.error = error;
  result.detail = std::move(detail);
  return result;
}

// A command sent and its reply checked: the reply's fields when it has some.
struct Answer {
  // How the call went. It can be ok while replied is false: a command whose description does not
  // demand a reply may end well without one.
  Result<Done> outcome;
  // Set once the reply has decoded with nothing missing and nothing left over. Until then the
  // contents of reply are not to be used, since a short reply may have left some fields behind.
  bool replied = false;
  protocol::Decoded reply;
};

// Runs one command in four steps: look up its description, encode the arguments, send them, then
// check the reply against the kind and fields the description gives. The first step that fails
// fills outcome and ends the call. With a description of kind kAlways, an ok outcome therefore
// means that reply holds a whole decoded reply; with another kind, callers that need the fields
// must look at replied as well.
Answer Call(Client& client, uint32_t type, uint32_t code, const Arguments& arguments) {
  Answer answer;
  const MessageDesc* desc = protocol::FindMessage(type, Kind::kCommand, code);
  std::vector<uint8_t> payload;
  std::string error;
  // The null test has to come first, because Encode takes the description by reference. The same
  // test picks the detail: Encode's own error when the description was found, a fixed text when it
  // was not. Nothing has been sent on this path.
  if (!desc || !protocol::Encode(*desc, arguments, &payload, &error)) {
    answer.outcome = Failed<Done>(ClientError::kInvalidArgument, desc ? error : "no such command");
    return answer;
  }
  // Every command goes as a request, so the call returns once the service
  // has handled it, also when the command has no reply.
  const Result<RawReply> raw = client.SendRaw(type, payload, true);
  // Whatever SendRaw reported becomes the starting outcome; the checks below can only turn an ok
  // one into an error.
  answer.outcome = Carry<Done>(raw);
  if (!raw) return answer;
  const std::vector<uint8_t>& bytes = raw.value.bytes;
  // For a command that has a reply, zero bytes count as no reply at all: kAlways makes that
  // kNoReply, any other such kind leaves the outcome ok with replied false. A kNone command
  // without a reply also ends here, with an ok outcome.
  if (!raw.value.hasReply || (bytes.empty() && desc->reply != ReplyKind::kNone)) {
    if (desc->reply == ReplyKind::kAlways) answer.outcome.error = ClientError::kNoReply;
    return answer;
  }
  // Reached by a kNone command when a reply did come, even one of 0 bytes, since the test above
  // lets an empty reply through for that kind. It is reported as kBadReply instead of being
  // dropped.
  if (desc->reply == ReplyKind::kNone) {
    answer.outcome.error = ClientError::kBadReply;
    answer.outcome.detail = "a reply of " + std::to_string(bytes.size()) + " bytes to " + desc->name +
                            ", which has none";
    return answer;
  }
  answer.reply = protocol::DecodeReply(*desc, bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Missing fields are tested before surplus bytes, so a reply gets one reason. Both cases leave
  // replied false and set kBadReply, which keeps callers that test the outcome away from the
  // partly filled fields.
  if (!answer.reply.missing.empty()) {
    answer.outcome.error = ClientError::kBadReply;
    answer.outcome.detail = std::string("the reply to ") + desc->name + " ends before " + answer.reply.missing;
  } else if (answer.reply.extra) {
    answer.outcome.error = ClientError::kBadReply;
    answer.outcome.detail = std::string("the reply to ") + desc->name + " has " +
                            std::to_string(answer.reply.extra) + " bytes too many";
  } else {
    answer.replied = true;
  }
  return answer;
}

// The reply's first field as a number: the engine's result, or a byte.
Result<uint32_t> NumberReply(const Answer& answer) {
  // Tests the outcome and not replied, so it suits commands whose description is of kind kAlways
  // and starts with a number field; there an ok outcome guarantees that fields[0] exists.
  Result<uint32_t> result = Carry<uint32_t>(answer.outcome);
  if (result.ok()) result.value = answer.reply.fields[0].value.number;
  return result;
}

Result<uint32_t> Playback(Client& client, uint32_t code, const Arguments& arguments = Arguments()) {
  return NumberReply(Call(client, MSG_PLAYBACK, code, arguments));
}

// For commands whose caller wants no value back. It still waits for the service, and a failed send
// or a reply of the wrong shape still shows in the outcome.
Result<Done> PlaybackOneWay(Client& client, uint32_t code, const Arguments& arguments = Arguments()) {
  return Call(client, MSG_PLAYBACK, code, arguments).outcome;
}

Result<Done> Download(Client& client, uint32_t code, const Arguments& arguments = Arguments()) {
  return Call(client, MSG_DOWNLOAD, code, arguments).outcome;
}

Arguments Named(const char* name, Value value) { return Arguments().Set(name, std::move(value)); }

Value SignValue(SignWords sign) { return Value::SignWords(sign.first, sign.second); }

// Builds the record value by matching names against the protocol's record description. Each member
// keeps a pointer into record.fields, so the description must outlive the value. A name here that
// the description lacks is left out without an error, so a field renamed in one place must be
// renamed in the other.
Value ItemValue(const ItemRecord& item) {
  const protocol::RecordDesc& record = protocol::MediaItemRecord();
  const std::pair<const char*, Value> members[] = {
      {"word0", Value::Number(item.word0)}, {"word1", Value::Number(item.word1)},
      {"word2", Value::Number(item.word2)}, {"text0", Value::Text(item.text0)},
      {"sign", SignValue(item.sign)},       {"text1", Value::Text(item.text1)},
      {"word3", Value::Number(item.word3)}, {"word4", Value::Number(item.word4)},
      {"word5", Value::Number(item.word5)}, {"word6", Value::Number(item.word6)},
      {"word7", Value::Number(item.word7)}, {"text2", Value::Text(item.text2)},
      {"text3", Value::Text(item.text3)},   {"text4", Value::Text(item.text4)},
      {"text5", Value::Text(item.text5)},   {"text6", Value::Text(item.text6)},
      {"word8", Value::Number(item.word8)},
  };
  Value value;
  // Members are added in the order of the table above, whatever the order in the description. The
  // std::string makes the comparison one of characters; two const char* would compare addresses.
  for (const auto& [name, member] : members)
    for (size_t i = 0; i < record.fieldCount; ++i)
      if (std::string(record.fields[i].name) == name) value.members.push_back({&record.fields[i], member, true});
  return value;
}

}  // namespace

// Fills the struct by member name, so the order of the members does not matter. Names it does not
// know are skipped, and struct fields with no matching member keep their defaults. QueryMediaInfo
// and playback event 7 both convert through it, so a change here reaches both.
MediaInfo MediaInfoFrom(const std::vector<protocol::Field>& members) {
  MediaInfo info;
  const std::pair<const char*, uint32_t*> words[] = {
      {"word17", &info.word17}, {"word21", &info.word21}, {"percent", &info.percent}, {"second", &info.second},
      {"word19", &info.word19}, {"word4", &info.word4},   {"word5", &info.word5},     {"word1", &info.word1},
      {"word15", &info.word15}, {"word14", &info.word14}, {"word12", &info.word12},   {"word13", &info.word13},
      {"word10", &info.word10}, {"word11", &info.word11}};
  const std::pair<const char*, std::string*> texts[] = {
      {"text9", &info.text9}, {"text7", &info.text7}, {"text6", &info.text6}, {"text8", &info.text8}};
  for (const protocol::Field& m : members) {
    const std::string name = m.desc->name;
    for (const auto& [word, at] : words)
      if (name == word) *at = m.value.number;
    for (const auto& [text, at] : texts)
      if (name == text) *at = m.value.text;
    if (name == "flag2") info.flag2 = static_cast<uint8_t>(m.value.number);
    if (name == "list16") info.list16 = m.value.words;
    // The copy writes as many bytes as the message holds, so a longer list would run past the end
    // of block3. With any other length block3 stays as it was.
    if (name == "block3" && m.value.bytes.size() == info.block3.size())
      std::copy(m.value.bytes.begin(), m.value.bytes.end(), info.block3.begin());
  }
  return info;
}

// The number in the name is not the command code here: this goes out as playback code 1, while
// Request17 sends code 17.
Result<uint32_t> Client::Request17Offset8(uint32_t value) {
  return Playback(*this, 1, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::SubmitItem(const ItemRecord& item, uint32_t tag) {
  return Playback(*this, 3, Arguments().Set("item", ItemValue(item)).Set("tag", Value::Number(tag)));
}
Result<uint32_t> Client::Request4() { return Playback(*this, 4); }
Result<uint32_t> Client::Request5() { return Playback(*this, 5); }
Result<uint32_t> Client::Request6(uint32_t value) {
  return Playback(*this, 6, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::Request7(uint32_t first, uint32_t second) {
  return Playback(*this, 7, Arguments().Set("first", Value::Number(first)).Set("second", Value::Number(second)));
}
Result<uint32_t> Client::Request8(uint32_t value) {
  return Playback(*this, 8, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::Request9(uint8_t value) { return Playback(*this, 9, Named("value", Value::Number(value))); }
// Goes out as a float value, not a number, and is passed on as given, with no range applied here.
Result<uint32_t> Client::SetVolume(float volume) {
  return Playback(*this, 10, Named("volume", Value::Float(volume)));
}
Result<uint32_t> Client::Request11(uint32_t value) {
  return Playback(*this, 11, Named("value", Value::Number(value)));
}
Result<Done> Client::Request12(const std::array<uint32_t, 4>& block) {
  return PlaybackOneWay(*this, 12, Named("block", Value::Words({block.begin(), block.end()})));
}
Result<Done> Client::Request13(uint32_t value) {
  return PlaybackOneWay(*this, 13, Named("value", Value::Number(value)));
}
Result<Done> Client::Request14(uint32_t value) {
  return PlaybackOneWay(*this, 14, Named("value", Value::Number(value)));
}
Result<Done> Client::Request15(const std::array<uint32_t, 14>& block) {
  return PlaybackOneWay(*this, 15, Named("block", Value::Words({block.begin(), block.end()})));
}
Result<uint32_t> Client::Request16(uint32_t value) {
  return Playback(*this, 16, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::Request17(uint32_t value) {
  return Playback(*this, 17, Named("value", Value::Number(value)));
}
Result<Done> Client::Request18(uint32_t value) {
  return PlaybackOneWay(*this, 18, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::Request19() { return Playback(*this, 19); }

// Calls Call directly because it needs the second reply field, a record, and not just the leading
// number. An ok outcome is not enough here: replied is tested too before any field is read.
Result<MediaInfo> Client::QueryMediaInfo() {
  const Answer answer = Call(*this, MSG_PLAYBACK, 20, Arguments());
  Result<MediaInfo> result = Carry<MediaInfo>(answer.outcome);
  if (!result.ok()) return result;
  if (!answer.replied) {
    result.error = ClientError::kNoReply;
    result.detail = "the engine gave no media information";
    return result;
  }
  // The reply's leading number must be 0 before the record after it is used; a leading 1, for
  // example, gives kBadReply and an untouched value.
  if (answer.reply.fields[0].value.number != 0) {
    result.error = ClientError::kBadReply;
    result.detail = "the media information does not begin with 0";
    return result;
  }
  result.value = MediaInfoFrom(answer.reply.fields[1].value.members);
  return result;
}

Result<Done> Client::Request21() { return PlaybackOneWay(*this, 21); }
Result<uint32_t> Client::Request4096(uint32_t value) {
  return Playback(*this, 4096, Named("value", Value::Number(value)));
}
Result<uint32_t> Client::Request4097() { return Playback(*this, 4097); }
Result<uint32_t> Client::Request4098(uint32_t first, const std::vector<uint8_t>& data) {
  return Playback(*this, 4098, Arguments().Set("first", Value::Number(first)).Set("data", Value::Bytes(data)));
}
Result<uint32_t> Client::Request4099(uint32_t first, uint32_t second) {
  return Playback(*this, 4099, Arguments().Set("first", Value::Number(first)).Set("second", Value::Number(second)));
}
Result<uint32_t> Client::Request4100(uint32_t value) {
  return Playback(*this, 4100, Named("value", Value::Number(value)));
}

// Unlike the other download calls that go through Download, this one keeps the reply, whose first
// field is the value returned. The bool travels as the number 1 or 0.
Result<uint8_t> Client::StartDownload(SignWords sign, const std::string& text1, uint32_t number1, uint32_t number2,
                                      uint32_t number3, uint32_t number4, bool flag, const std::string& text2) {
  const Answer answer = Call(*this, MSG_DOWNLOAD, 5,
                             Arguments()
                                 .Set("sign", SignValue(sign))
                                 .Set("text1", Value::Text(text1))
                                 .Set("number1", Value::Number(number1))
                                 .Set("number2", Value::Number(number2))
                                 .Set("number3", Value::Number(number3))
                                 .Set("number4", Value::Number(number4))
                                 .Set("flag", Value::Number(flag ? 1 : 0))
                                 .Set("text2", Value::Text(text2)));
  Result<uint8_t> result = Carry<uint8_t>(answer.outcome);
  // Narrowed to the low 8 bits: 255 stays 255, and 256 would become 0.
  if (result.ok()) result.value = static_cast<uint8_t>(answer.reply.fields[0].value.number);
  return result;
}

Result<Done> Client::StopDownload(SignWords sign, const std::string& text) {
  return Download(*this, 6, Arguments().Set("sign", SignValue(sign)).Set("text", Value::Text(text)));
}
Result<Done> Client::DeleteResource(SignWords sign) { return Download(*this, 7, Named("sign", SignValue(sign))); }

// Returns two reply fields, the number first and then the text. They are read on an ok outcome
// alone, so this relies on the description demanding a reply.
Result<ResourceInfo> Client::GetResourceInfo(SignWords sign, const std::string& text) {
  const Answer answer = Call(*this, MSG_DOWNLOAD, 8,
                             Arguments().Set("sign", SignValue(sign)).Set("text", Value::Text(text)));
  Result<ResourceInfo> result = Carry<ResourceInfo>(answer.outcome);
  if (result.ok()) result.value = {answer.reply.fields[0].value.number, answer.reply.fields[1].value.text};
  return result;
}

// Takes no arguments, so the encoder gets an empty set; as with the other calls through Download,
// the result tells how the call went and carries no data.
Result<Done> Client::StopAllDownloads() { return Download(*this, 10); }
Result<Done> Client::SetMessageWindow(uint32_t window) {
  return Download(*this, 11, Named("window", Value::Number(window)));
}
Result<Done> Client::CallEx(const std::vector<uint8_t>& block) {
  return Download(*this, 13, Named("block", Value::Bytes(block)));
}

}  // namespace vq
