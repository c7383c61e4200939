// The client library's typed calls and events against a scripted call
// center: every call's payload byte for byte as the service's dispatchers
// read it, every reply shape (right, too short, too long, none), values the
// service does not take, and every event decoded into its callback.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/client/scripted_client.h"
#include "tests/client/recording_events.h"
#include "tests/support/payload_bytes.h"
#include "vq/client.h"
#include "vq/service_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Call = std::function<std::string(vq::Client&)>;  // runs one call, says what came back

// The value printer is a plain function pointer, so T cannot be deduced from a lambda. Callers
// name it, as in Say<uint32_t>(r, ...), and a lambda without captures then converts. The typed
// overloads below do that, so a test writes just Say(c.Request4()) and the result type picks the
// wording.
template <class T>
std::string Say(const vq::Result<T>& result, std::string (*value)(const T&)) {
  // The value is read only when the result is ok. An error becomes the general text of its kind,
  // without the detail Describe() would add, so the expected strings in the tables stay short and
  // fixed.
  return result.ok() ? value(result.value) : std::string("error: ") + vq::ClientErrorText(result.error);
}
// Prints in decimal, so an expected "result 4660" stands for the reply bytes 34 12 00 00.
std::string Say(const vq::Result<uint32_t>& r) {
  return Say<uint32_t>(r, [](const uint32_t& v) { return "result " + std::to_string(v); });
}
// A Done carries no value to print. The word "done" tells a call that succeeded without a reply
// body from one that returned a number.
std::string Say(const vq::Result<vq::Done>& r) {
  return Say<vq::Done>(r, [](const vq::Done&) { return std::string("done"); });
}
// Kept apart from the uint32_t overload so that the words also show the width: a one-byte reply
// says "byte 52", a four-byte one "result ...".
std::string Say(const vq::Result<uint8_t>& r) {
  return Say<uint8_t>(r, [](const uint8_t& v) { return "byte " + std::to_string(v); });
}
// Joins both fields into one string, so a single comparison checks the number and the text that
// follows it in the reply.
std::string Say(const vq::Result<vq::ResourceInfo>& r) {
  return Say<vq::ResourceInfo>(r, [](const vq::ResourceInfo& v) {
    return "number " + std::to_string(v.number) + " text " + v.text;
  });
}

// The four-byte result in little-endian order: 0x34 + 0x12 * 256 = 52 + 4608 = 4660. Two different
// low bytes make a swapped byte order visible.
const Bytes kResult = {0x34, 0x12, 0, 0};

TEST(ClientCallsTest, EveryCallSendsWhatTheDispatcherReads) {
  const uint32_t p = MSG_PLAYBACK, d = MSG_DOWNLOAD;
  // The words run from 1 to 14, all different, so a dropped, repeated or swapped word changes the
  // payload.
  std::array<uint32_t, 14> fourteen{};
  for (uint32_t i = 0; i < 14; ++i) fourteen[i] = i + 1;
  // The payload starts with the request number 15. The loop then appends to this same object and
  // ignores what U32 returns, so U32 must change the builder in place: 15, 1, 2, ... 14, which is
  // 60 bytes.
  Payload fourteenWords = Payload().U32(15);
  for (uint32_t w : fourteen) fourteenWords.U32(w);
  // One row per call. The payload's first word is the request number and type is the message type
  // around it. A reply of nullopt means the center answers without a body, which the calls saying
  // "done" expect. In row "1" the argument 7 is the third word, at byte offset 8, with zero words
  // on both sides. In row "10" the float 0.5 travels as its bit pattern 0x3F000000.
  const struct {
    const char* name;
    Call call;
    uint32_t type;
    Bytes payload;
    std::optional<Bytes> reply;
    const char* said;
  } kCases[] = {
      {"1", [](vq::Client& c) { return Say(c.Request17Offset8(7)); }, p, Payload().U32(1).U32(0).U32(7).U32(0).bytes,
       kResult, "result 4660"},
      {"4", [](vq::Client& c) { return Say(c.Request4()); }, p, Payload().U32(4).bytes, kResult, "result 4660"},
      {"5", [](vq::Client& c) { return Say(c.Request5()); }, p, Payload().U32(5).bytes, kResult, "result 4660"},
      {"6", [](vq::Client& c) { return Say(c.Request6(0xFFFFFFFFu)); }, p, Payload().U32(6).U32(0xFFFFFFFFu).bytes,
       kResult, "result 4660"},
      {"7", [](vq::Client& c) { return Say(c.Request7(1, 2)); }, p, Payload().U32(7).U32(1).U32(2).bytes, kResult,
       "result 4660"},
      {"8", [](vq::Client& c) { return Say(c.Request8(8)); }, p, Payload().U32(8).U32(8).bytes, kResult,
       "result 4660"},
      {"9", [](vq::Client& c) { return Say(c.Request9(255)); }, p, Payload().U32(9).Byte(255).bytes, kResult,
       "result 4660"},
      {"10", [](vq::Client& c) { return Say(c.SetVolume(0.5f)); }, p, Payload().U32(10).U32(0x3F000000).bytes,
       kResult, "result 4660"},
      {"11", [](vq::Client& c) { return Say(c.Request11(11)); }, p, Payload().U32(11).U32(11).bytes, kResult,
       "result 4660"},
      {"12",
       [](vq::Client& c) {
         // Four separate words follow the request number in the order given, with no count before
         // them, because the number of words is fixed.
         return Say(c.Request12({1, 2, 3, 4}));
       },
       p, Payload().U32(12).U32(1).U32(2).U32(3).U32(4).bytes, std::nullopt, "done"},
      {"13", [](vq::Client& c) { return Say(c.Request13(13)); }, p, Payload().U32(13).U32(13).bytes, std::nullopt,
       "done"},
      {"14", [](vq::Client& c) { return Say(c.Request14(14)); }, p, Payload().U32(14).U32(14).bytes, std::nullopt,
       "done"},
      {"15", [fourteen](vq::Client& c) { return Say(c.Request15(fourteen)); }, p, fourteenWords.bytes, std::nullopt,
       "done"},
      {"16", [](vq::Client& c) { return Say(c.Request16(3)); }, p, Payload().U32(16).U32(3).bytes, kResult,
       "result 4660"},
      {"17", [](vq::Client& c) { return Say(c.Request17(17)); }, p, Payload().U32(17).U32(17).bytes, kResult,
       "result 4660"},
      {"18", [](vq::Client& c) { return Say(c.Request18(18)); }, p, Payload().U32(18).U32(18).bytes, std::nullopt,
       "done"},
      {"19", [](vq::Client& c) { return Say(c.Request19()); }, p, Payload().U32(19).bytes, kResult, "result 4660"},
      {"21", [](vq::Client& c) { return Say(c.Request21()); }, p, Payload().U32(21).bytes, std::nullopt, "done"},
      {"4096", [](vq::Client& c) { return Say(c.Request4096(1)); }, p, Payload().U32(4096).U32(1).bytes, kResult,
       "result 4660"},
      {"4097", [](vq::Client& c) { return Say(c.Request4097()); }, p, Payload().U32(4097).bytes, kResult,
       "result 4660"},
      {"4098",
       [](vq::Client& c) {
         // A byte block here has its length in front: 5, then 3, then the three bytes. The next
         // row shows that an empty block still sends its length, 0, and then nothing.
         return Say(c.Request4098(5, {'a', 'b', 'c'}));
       },
       p, Payload().U32(4098).U32(5).U32(3).Raw("abc").bytes, kResult, "result 4660"},
      {"4098 empty", [](vq::Client& c) { return Say(c.Request4098(5, {})); }, p,
       Payload().U32(4098).U32(5).U32(0).bytes, kResult, "result 4660"},
      {"4099", [](vq::Client& c) { return Say(c.Request4099(1, 2)); }, p, Payload().U32(4099).U32(1).U32(2).bytes,
       kResult, "result 4660"},
      {"4100", [](vq::Client& c) { return Say(c.Request4100(9)); }, p, Payload().U32(4100).U32(9).bytes, kResult,
       "result 4660"},
      {"start",
       [](vq::Client& c) {
         // Each argument has its own value, so two swapped fields cannot cancel out. The flag
         // takes one byte, not a word, and the reply is a single byte too: 0x34 is 52.
         return Say(c.StartDownload({1, 2}, "a", 3, 40, 50, 60, true, "b"));
       },
       d, Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(60).Byte(1).Str("b").bytes, Bytes{0x34},
       "byte 52"},
      {"stop",
       [](vq::Client& c) {
         // The pair goes first as two words, then the text with its closing zero byte.
         return Say(c.StopDownload({7, 8}, "path"));
       },
       d, Payload().U32(6).U32(7).U32(8).Str("path").bytes, std::nullopt, "done"},
      {"delete",
       [](vq::Client& c) {
         // The pair is the whole argument, so the payload is twelve bytes: the request number 7,
         // then 9 and 10.
         return Say(c.DeleteResource({9, 10}));
       },
       d, Payload().U32(7).U32(9).U32(10).bytes, std::nullopt, "done"},
      {"info",
       [](vq::Client& c) {
         // The reply's own first word is the number 7, not an echo of request number 8. The text
         // after it must end with a zero byte.
         return Say(c.GetResourceInfo({3, 4}, "q"));
       },
       d, Payload().U32(8).U32(3).U32(4).Str("q").bytes, Payload().U32(7).Str("abc").bytes, "number 7 text abc"},
      {"stop-all", [](vq::Client& c) { return Say(c.StopAllDownloads()); }, d, Payload().U32(10).bytes, std::nullopt,
       "done"},
      {"set-window", [](vq::Client& c) { return Say(c.SetMessageWindow(0x1234)); }, d,
       Payload().U32(11).U32(0x1234).bytes, std::nullopt, "done"},
      {"call-ex",
       [](vq::Client& c) {
         // Unlike in request 4098, no length word precedes the block: it runs to the end of the
         // payload. The 0xFF byte shows that the bytes are passed on unchanged.
         return Say(c.CallEx({1, 2, 0xFF}));
       },
       d, Payload().U32(13).Raw(Bytes{1, 2, 0xFF}).bytes, std::nullopt, "done"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new client and center for each row, so the sent messages counted below belong to this call
    // alone.
    ScriptedClient s(c.reply);
    EXPECT_EQ(c.call(s.client), c.said);
    const std::vector<SentMessage> sent = s.center.channel.Sent();
    // Fatal on purpose: the lines below index sent[0]. A call that sent nothing, or sent twice,
    // ends the test here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, c.type);
    EXPECT_EQ(sent[0].payload, c.payload);
    EXPECT_TRUE(sent[0].wantsReply);  // returns once the service has handled it
  }
}

// The record goes out as a fixed image of 8748 bytes between the request number 3 and the trailing
// 77. The test pins chosen offsets in that image, so a changed field size or padding shows up
// here.
TEST(ClientCallsTest, TheItemRecordTravelsAsItsImage) {
  ScriptedClient s(kResult);
  vq::ItemRecord item;
  item.word0 = 0x01020304;
  item.text0 = "ab";
  item.sign = {5, 6};
  // The longest text this place can hold: 4095 characters plus the closing zero fill 4096 bytes.
  item.text6 = std::string(4095, 'z');
  item.word8 = 9;
  EXPECT_EQ(Say(s.client.SubmitItem(item, 77)), "result 4660");
  // at(0) throws if nothing was sent, which fails the test instead of reading past an empty list.
  const Bytes sent = s.center.channel.Sent().at(0).payload;
  // 4 + 8748 + 4 = 8756 bytes. It must hold before the offsets below are used, so a wrong size
  // stops the test.
  ASSERT_EQ(sent.size(), 4u + 8748u + 4u);
  const Bytes expectedStart = Payload().U32(3).U32(0x01020304).U32(0).U32(0).Raw("ab").Byte(0).bytes;
  // Nineteen bytes: request number, word0 and two zero words make 16, then "ab" and its zero byte.
  // The first text therefore starts at offset 12 of the image.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 19), expectedStart);
  // Image offset 524 is 12 + 512: the sign pair directly follows the 512-byte place of the first
  // text. The extra 4 skips the request number.
  EXPECT_EQ(Bytes(sent.begin() + 4 + 524, sent.begin() + 4 + 532), Payload().U32(5).U32(6).bytes);
  EXPECT_EQ(sent[4 + 4646], 'z');
  EXPECT_EQ(sent[4 + 4646 + 4095], 0);  // the text's last byte stays zero
  // word8 is the image's last word, at offset 8744. The long text ends at 4646 + 4096 = 8742, so
  // two bytes lie between them. The 77 comes after the image.
  EXPECT_EQ(Bytes(sent.end() - 8, sent.end()), Payload().U32(9).U32(77).bytes);
}

TEST(ClientCallsTest, ValuesTheServiceDoesNotTakeSendNothing) {
  vq::ItemRecord tooLong;
  tooLong.text0 = std::string(512, 'x');  // 511 bytes and the zero fill its place
  // The calls here return Describe() rather than Say(), because the rows check the detail that
  // names the rejected argument. In the last row the block alone is 16 * 1024 * 1024 = 16777216
  // bytes, so the request number in front takes the message over that limit.
  const struct {
    const char* name;
    Call call;
    const char* detail;
  } kCases[] = {
      {"text too long", [&](vq::Client& c) { return c.SubmitItem(tooLong, 0).Describe(); },
       "item.text0 takes at most 511"},
      {"not a number", [](vq::Client& c) { return c.SetVolume(std::nanf("")).Describe(); },
       "volume must be a finite"},
      {"zero in a text",
       [](vq::Client& c) {
         // The length 3 is needed: built from the literal alone, the string would stop at the zero
         // byte and be a valid "a".
         return c.StopDownload({1, 2}, std::string("a\0b", 3)).Describe();
       },
       "text must not hold a zero byte"},
      {"block over the frame", [](vq::Client& c) { return c.CallEx(Bytes(16u * 1024 * 1024, 0)).Describe(); },
       "longer than 16777216"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The center would answer with a good result, so a request that did get out would report
    // success and fail the checks below.
    ScriptedClient s(kResult);
    const std::string said = c.call(s.client);
    // rfind from position 0 can match only at the start, so this tests for the prefix without
    // searching the rest.
    EXPECT_EQ(said.rfind("the request cannot be built: ", 0), 0u) << said;
    EXPECT_NE(said.find(c.detail), std::string::npos) << said;
    // Refusal must come before sending: an error reported after the message had gone out would
    // still fail here.
    EXPECT_EQ(s.center.channel.SendCount(), 0u);
  }
}

TEST(ClientCallsTest, RepliesOfTheWrongShapeAreRefused) {
  // The first eight words of the media info reply. The leading 0 is required, as the last row of
  // the table shows; 17 is word17 and the 50 is the percent.
  Bytes mediaInfo = Payload().U32(0).U32(17).U32(21).U32(50).U32(4).U32(19).U32(4).U32(5).bytes;
  // These 56 bytes are block3. Its last byte, block3[55], is printed as 171, which is 0xAB.
  mediaInfo.insert(mediaInfo.end(), 56, 0xAB);
  // The right side copies the old bytes before the assignment replaces them. After the flag 2 and
  // the words 1 and 15 comes 8, the list's length in bytes, not in entries: it covers the two
  // words 100 and 200. Five words and four texts follow, with t8 last.
  mediaInfo = Payload()
                  .Raw(mediaInfo)
                  .Byte(2)
                  .U32(1)
                  .U32(15)
                  .U32(8)
                  .U32(100)
                  .U32(200)
                  .U32(14)
                  .U32(12)
                  .U32(13)
                  .U32(10)
                  .U32(11)
                  .Str("t9")
                  .Str("")
                  .Str("t6")
                  .Str("t8")
                  .bytes;
  // Prints fields from the front, the middle and the end of the reply. Fields are read one after
  // another, so a wrong width early on shifts the later ones and changes the string.
  auto mediaSaid = [](vq::Client& c) {
    const vq::Result<vq::MediaInfo> r = c.QueryMediaInfo();
    if (!r) return std::string("error: ") + vq::ClientErrorText(r.error);
    const vq::MediaInfo& m = r.value;
    return "word17=" + std::to_string(m.word17) + " percent=" + std::to_string(m.percent) +
           " block3[55]=" + std::to_string(m.block3[55]) + " flag2=" + std::to_string(m.flag2) +
           " list16=" + std::to_string(m.list16.size()) + "," + std::to_string(m.list16.back()) +
           " word11=" + std::to_string(m.word11) + " text9=" + m.text9 + " text8=" + m.text8;
  };
  // The short media reply lacks just the closing zero of t8. The row "not from 0" replaces the
  // leading word with 1 and keeps the rest, so that word alone causes the refusal. A reply to a
  // command that expects none is an error too, not ignored.
  const struct {
    const char* name;
    Call call;
    std::optional<Bytes> reply;
    const char* said;
  } kCases[] = {
      {"result short", [](vq::Client& c) { return Say(c.Request6(1)); }, Bytes{1, 2, 3},
       "error: the service's reply cannot be decoded"},
      {"result long", [](vq::Client& c) { return Say(c.Request6(1)); }, Bytes{1, 2, 3, 4, 5},
       "error: the service's reply cannot be decoded"},
      {"result missing", [](vq::Client& c) { return Say(c.Request6(1)); }, std::nullopt,
       "error: the service gave no reply"},
      {"reply to a command without one", [](vq::Client& c) { return Say(c.Request13(1)); }, kResult,
       "error: the service's reply cannot be decoded"},
      {"start byte long",
       [](vq::Client& c) {
         // The call expects exactly one byte, so a second byte is refused rather than dropped.
         return Say(c.StartDownload({1, 2}, "", 0, 0, 4, 0, false, ""));
       },
       Bytes{1, 2}, "error: the service's reply cannot be decoded"},
      {"info unterminated",
       [](vq::Client& c) {
         // Raw adds no closing zero, so the text runs to the end of the reply without being
         // finished.
         return Say(c.GetResourceInfo({1, 2}, ""));
       },
       Payload().U32(7).Raw("abc").bytes, "error: the service's reply cannot be decoded"},
      {"media info", mediaSaid, mediaInfo,
       "word17=17 percent=50 block3[55]=171 flag2=2 list16=2,200 word11=11 text9=t9 text8=t8"},
      {"media info none", mediaSaid, std::nullopt, "error: the service gave no reply"},
      {"media info short", mediaSaid, Bytes(mediaInfo.begin(), mediaInfo.end() - 1),
       "error: the service's reply cannot be decoded"},
      {"media info not from 0", mediaSaid, Payload().U32(1).Raw(Bytes(mediaInfo.begin() + 4, mediaInfo.end())).bytes,
       "error: the service's reply cannot be decoded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedClient s(c.reply);
    EXPECT_EQ(c.call(s.client), c.said);
  }
}

TEST(ClientEventsTest, EveryEventReachesItsCallbackDecoded) {
  // The media info as event 7: the event number stands where the reply has its leading 0, and the
  // rest has the same layout. Here the list length is 0, so no list words follow. The size is 129
  // bytes: 32 + 56 + 1 + 32, then three empty texts and "last" with their zero bytes.
  Bytes info = Payload()
                   .U32(7)
                   .U32(17)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .Fill(56, 0)
                   .Byte(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .U32(0)
                   .Str("")
                   .Str("")
                   .Str("")
                   .Str("last")
                   .bytes;
  // Event 5 of type 1 has two shapes: a pair alone gives d5, a pair followed by another pair and a
  // text gives d5pair. The values 10, 256 and 65536 in event 4 each use a different byte of the
  // word, so a wrong width or byte order shows.
  const struct {
    uint32_t type;
    Bytes payload;
    std::string line;
  } kCases[] = {
      {2, Payload().U32(1).bytes, "p1"},
      {2, Payload().U32(2).Byte(7).bytes, "p2 7"},
      {2, Payload().U32(3).bytes, "p3"},
      {2, Payload().U32(4).bytes, "p4"},
      {2, Payload().U32(5).bytes, "p5"},
      {2, Payload().U32(6).U32(0xFFFFFFFFu).bytes, "p6 4294967295"},
      {2, info, "media word17=17 text8=last"},
      {2, Payload().U32(8).bytes, "p8"},
      {2, Payload().U32(9).bytes, "p9"},
      {2, Payload().U32(10).U32(5).U32(6).bytes, "p10 5,6"},
      {2, Payload().U32(11).U32(1).U32(2).U32(3).U32(4).Str("hi").bytes, "p11 1,4 hi"},
      {2, Payload().U32(12).bytes, "p12"},
      {2, Payload().U32(13).bytes, "p13"},
      {2, Payload().U32(14).bytes, "p14"},
      {2, Payload().U32(15).bytes, "p15"},
      {2, Payload().U32(16).U32(3).bytes, "p16 3"},
      {2, Payload().U32(17).bytes, "p17"},
      {2, Payload().U32(18).bytes, "p18"},
      {2, Payload().U32(19).bytes, "p19"},
      {2, Payload().U32(20).U32(9).bytes, "item 9"},
      {2, Payload().U32(21).bytes, "started"},
      {1, Payload().U32(1).U32(1).U32(2).Str("ab").U32(3).bytes, "d1 1,2 ab 3"},
      {1, Payload().U32(2).U32(5).U32(6).bytes, "d2 5,6"},
      {1, Payload().U32(3).U32(1).U32(2).U32(9).bytes, "d3 1,2 9"},
      {1, Payload().U32(4).U32(1).U32(2).U32(10).U32(256).U32(65536).bytes, "d4 1,2 10,256,65536"},
      {1, Payload().U32(5).U32(9).U32(8).bytes, "d5 9,8"},
      {1, Payload().U32(5).U32(1).U32(2).U32(3).U32(4).Str("xyz").bytes, "d5pair 1,2 3,4 xyz"},
      // Not whole, too long, unknown: never read past, handed over as bytes.
      {2, Payload().U32(6).Byte(1).bytes, "undecoded type=2 bytes=5 event6 ends before value"},
      {2, Payload().U32(21).Byte(0).bytes, "undecoded type=2 bytes=5 event21 has 1 bytes too many"},
      {2, Bytes(info.begin(), info.end() - 1), "undecoded type=2 bytes=128 media-info ends before info.text8"},
      {1, Payload().U32(1).U32(1).U32(2).Raw("ab").bytes, "undecoded type=1 bytes=14 event1 ends before text"},
      {2, Payload().U32(22).bytes, "undecoded type=2 bytes=4 "},
      {1, Bytes{1, 2}, "undecoded type=1 bytes=2 "},
      {9, Bytes{}, "undecoded type=9 bytes=0 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // Declared before the client, which holds a pointer to it, so it is destroyed after the
    // client.
    RecordingEvents events;
    ScriptedClient s(std::nullopt, &events);
    // An exact-size copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> exact(c.payload.begin(), c.payload.end());
    exact.shrink_to_fit();
    ScriptedMessage message(c.type, false);
    // The type 9 row has no payload and is passed as a null pointer with length 0, so the handler
    // must not read through the pointer before checking the length. The message only points into
    // exact, which has to live until OnMessage returns.
    message.descriptor.payload = exact.empty() ? nullptr : exact.data();
    message.descriptor.payloadLength = static_cast<uint32_t>(exact.size());
    // The return is VQ_S_OK for undecodable messages as well: they are reported through the
    // callback, not through the return value.
    EXPECT_EQ(s.center.openCallback->OnMessage(&message), VQ_S_OK);
    // The raw callback runs once per message, whether or not it decodes, in addition to the one
    // line checked next.
    EXPECT_EQ(events.raw, 1);
    ASSERT_EQ(events.lines.size(), 1u);
    // A prefix match, because an undecoded line may go on after the part given in the table.
    EXPECT_EQ(events.lines[0].rfind(c.line, 0), 0u) << events.lines[0];
  }
}

}  // namespace
