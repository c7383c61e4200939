// The client library of the service: a typed call for every message a client
// sends, and a typed callback for every event the service sends back.
//
//   vq::Client client;                    // settings as vqctl's: channel "vqtu",
//   client.Open(&myEvents);               // the call-center folder VQ_DATA_DIR names
//   vq::Result<uint32_t> r = client.SetVolume(0.5f);
//   if (!r) std::puts(r.Describe().c_str());
//
// The link. Open starts the call-center library (relayhub.dll) and opens the
// client end (4098) of the channel, as the main client does; the library
// links in the background and relinks when the service comes back. A call
// made before the link is up waits for it up to linkWaitMs, then fails with
// kNotLinked, having sent nothing.
//
// The service's process (Windows). The library watches the process of the
// service it is linked to (known from the first message the service sends
// it: event 21 at its start, else a liveness query that comes here; with a
// launch policy also found by its executable) and tells the program when it
// ends (OnServiceLost: the exit code, for a crash the exception code and the
// dump file the crash left in the service's folder). Calls under way then
// fail at once with kPeerGone; calls made afterwards wait for the link
// (linkWaitMs) and go to the next service; no call is sent twice. A call that
// races the end itself (sent in the moment the process goes) can also fail
// with kPeerGone: the library cannot tell whether it was taken, so it does
// not send it again. With a launch policy
// (ClientSettings::launch, see LaunchPolicy) the library also starts the
// service: at Open when none runs, and again after an unexpected end
// (OnServiceRestarted once the new process has linked), until a burst of
// such ends makes it give up (OnServiceGaveUp). The service runs detached,
// in its own folder, and outlives the client: Close does not end it.
//
// Results. Every call returns a Result: the decoded reply, or the error and,
// in words, why (see ClientError). A call that cannot be built (a value the
// service does not take) sends nothing and returns kInvalidArgument. A reply
// is checked against the command's description before it is decoded: one too
// short, too long or of another shape is kBadReply, never read past. No call
// allocates more than its own payload (at most the 16 MiB one message
// carries; a longer one is kInvalidArgument) and a copy of the reply the
// library hands back.
//
// Threads.
//   - Open and Close: from one thread that owns the client, never from a
//     callback. Close refuses new calls (kNotOpen), waits for the calls under
//     way and the running callbacks to end; afterwards no callback comes.
//     The destructor closes.
//   - Every other call: from any thread, several at once, also from inside a
//     callback. A call blocks its thread until the reply (bounded by the
//     library's reply time-out) or the link wait ends.
//   - Callbacks come on the call-center library's delivery threads, never on a
//     thread that called in. Events of the service arrive one at a time, in the
//     order the service sent them. The liveness query may come while an event
//     callback runs, on another thread. Keep callbacks short: the service waits
//     for the answer to its liveness query (1500 ms). Those threads come and
//     go as the link gets busy and rests: keep no per-thread state in a
//     callback (thread_local objects with destructors), which each ending
//     thread must tear down, and which some runtimes (mingw-w64's) tear down
//     under a lock that the program's own exit then waits for.
//   - OnServiceLost, OnServiceRestarted and OnServiceGaveUp come on one
//     thread of the client library's own, one at a time and in that order for
//     each service process, possibly while an event callback runs on another
//     thread. Calls from them are fine (re-applying the program's state from
//     OnServiceRestarted is what it is for); they hold up the next report,
//     not the events.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vq/basic_types.h"

struct ICallCenter;

namespace vq {

enum class ClientError : uint8_t {
  kNone = 0,
  kNotOpen,          // Open was not called, failed, or Close came first
  kNotLinked,        // no service linked within linkWaitMs: nothing was sent
  kTimeout,          // the service did not answer within the reply time-out
  kPeerGone,         // the service went away before it answered
  kNoReply,          // the service answered without the reply the command has
  kBadReply,         // a reply too short, too long or of another shape
  kInvalidArgument,  // a value the service does not take: nothing was sent
  kSendFailed,       // another status of the call-center library
};

// "the service went away before it answered", ... one phrase per error.
const char* ClientErrorText(ClientError error);
// The phrase, then ": detail" and " (status 0x...)" where there are any.
std::string DescribeError(ClientError error, VqResult status, const std::string& detail);

struct Done {};

template <class T>
struct Result {
  ClientError error = ClientError::kNone;
  VqResult status = 0;  // the call-center library's status of the send
  std::string detail;   // more about the error, when there is more to say
  T value{};

  bool ok() const { return error == ClientError::kNone; }
  explicit operator bool() const { return ok(); }
  // The error in words, with the detail and the status.
  std::string Describe() const { return DescribeError(error, status, detail); }
};

// A reply as it came: whether there was one, and its bytes.
struct RawReply {
  bool hasReply = false;
  std::vector<uint8_t> bytes;
};

// How the client answers the service's liveness query.
enum class AliveAnswer : uint8_t {
  kAlive,     // 01 00 00 00
  kNotAlive,  // 00 00 00 00
  kEmpty,     // a reply of length 0
  kNone,      // no reply at all
};

// When and how the library starts the service. With a servicePath, Open
// starts the service when none of that executable runs within startWaitMs,
// and the library starts it again after an unexpected end: a crash, a kill,
// an exit with a code other than 0 and 1. It does not start it again after
// an exit with 0 (a shutdown, asked by this client or another), nor after
// exit code 1 (a newer instance replaced it). The first unexpected end
// within crashWindowMs starts it again at once; the wait before the next is
// firstBackoffMs, doubled for each further unexpected end within
// crashWindowMs, at most maxBackoffMs. The crashLimit-th unexpected end
// within crashWindowMs starts nothing more: OnServiceGaveUp says so, and the
// library then only relinks to a service that someone else starts.
struct LaunchPolicy {
  std::string servicePath;               // the service's executable, full path
  std::vector<std::string> environment;  // "NAME=value" entries over the client's own
  uint32_t startWaitMs = 300;
  uint32_t firstBackoffMs = 100;
  uint32_t maxBackoffMs = 2000;
  uint32_t crashLimit = 3;
  uint32_t crashWindowMs = 60000;
};

// How the linked service ended, as OnServiceLost reports it.
struct ServiceLoss {
  uint32_t processId = 0;
  uint32_t exitCode = 0;       // the process's exit code
  bool crashed = false;        // exitCode is an exception code (0xC0000005, ...)
  uint32_t exceptionCode = 0;  // for a crash: the exception code, else 0
  std::string dumpPath;        // a crash's dump file, where one was written
  bool asked = false;          // this client's Shutdown ended it
  bool replaced = false;       // a newer instance ended it (exit code 1)
  bool restarting = false;     // the library starts it again
  std::string reason;          // all of it in words
};

struct ClientSettings {
  std::string channel = "vqtu";
  // The call-center folder; empty: the one VqLib.dll names (VQ_DATA_DIR).
  std::string directory;
  // How long a call waits for the link to the service to come up.
  uint32_t linkWaitMs = 3000;
  // The reply time-out handed to the library; 0: its default (1500 ms).
  uint32_t replyTimeoutMs = 0;
  // A call-center object to use instead of starting relayhub.dll (tests).
  ICallCenter* callCenter = nullptr;
  // Starting the service, and starting it again when it ends unexpectedly
  // (off while servicePath is empty).
  LaunchPolicy launch;
};

// A Sign as it travels: two 32-bit words, first word first.
struct SignWords {
  uint32_t first = 0xFFFFFFFFu;
  uint32_t second = 0xFFFFFFFFu;
};

// The item record of playback command 3, field by field; texts longer than
// their place in the 8748-byte image are refused (kInvalidArgument).
struct ItemRecord {
  uint32_t word0 = 0, word1 = 0, word2 = 0;
  std::string text0;  // up to 511 bytes
  SignWords sign{0, 0};
  std::string text1;  // up to 511 bytes
  uint32_t word3 = 0, word4 = 0, word5 = 0, word6 = 0, word7 = 0;
  std::string text2, text3, text4;  // up to 511 bytes each
  std::string text5;                // up to 2045 bytes
  std::string text6;                // up to 4095 bytes
  uint32_t word8 = 0;
};

// The media information record (reply of playback command 20, event 7), in
// the order it travels.
struct MediaInfo {
  uint32_t word17 = 0, word21 = 0, percent = 0, second = 0, word19 = 0, word4 = 0, word5 = 0;
  std::array<uint8_t, 56> block3{};
  uint8_t flag2 = 0;
  uint32_t word1 = 0, word15 = 0;
  std::vector<uint32_t> list16;
  uint32_t word14 = 0, word12 = 0, word13 = 0, word10 = 0, word11 = 0;
  std::string text9, text7, text6, text8;
};

// The reply of download command 8.
struct ResourceInfo {
  uint32_t number = 0;
  std::string text;
};

// The callbacks of a client: one per event the service sends, each with the
// event's fields decoded, and the answer to the service's liveness query.
// Every callback does nothing by default. Threads: see the top of this file.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;

  // The service asks whether the client is alive (every 3000 ms).
  virtual AliveAnswer OnQueryAlive() { return AliveAnswer::kAlive; }

  // Every event as it came, before its typed callback (tools that print or
  // record events); the bytes are valid during the call only.
  virtual void OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) {
    (void)type, (void)payload, (void)length;
  }
  // A message that is no event the library knows, or whose fields cannot be
  // decoded; reason says which.
  virtual void OnUndecodedEvent(uint32_t type, const std::vector<uint8_t>& payload, const std::string& reason) {
    (void)type, (void)payload, (void)reason;
  }

  // Playback events (message type 2): 1 to 19 and 21 come from the playback
  // engine's callbacks (their meaning is the engine's), 20 from the service.
  virtual void OnPlaybackEvent1() {}
  virtual void OnPlaybackEvent2(uint8_t value) { (void)value; }
  virtual void OnPlaybackEvent3() {}
  virtual void OnPlaybackEvent4() {}
  virtual void OnPlaybackEvent5() {}
  virtual void OnPlaybackEvent6(uint32_t value) { (void)value; }
  virtual void OnMediaInfoEvent(const MediaInfo& info) { (void)info; }  // event 7
  virtual void OnPlaybackEvent8() {}
  virtual void OnPlaybackEvent9() {}
  virtual void OnPlaybackEvent10(uint32_t first, uint32_t second) { (void)first, (void)second; }
  virtual void OnPlaybackEvent11(const std::array<uint32_t, 4>& values, const std::string& text) {
    (void)values, (void)text;
  }
  virtual void OnPlaybackEvent12() {}
  virtual void OnPlaybackEvent13() {}
  virtual void OnPlaybackEvent14() {}
  virtual void OnPlaybackEvent15() {}
  virtual void OnPlaybackEvent16(uint32_t value) { (void)value; }
  virtual void OnPlaybackEvent17() {}
  virtual void OnPlaybackEvent18() {}
  virtual void OnPlaybackEvent19() {}
  // Event 20: the service took an item (SubmitItem), before the engine did.
  virtual void OnItemSubmitted(uint32_t tag) { (void)tag; }
  // Event 21: the service has started and linked (sent at every start).
  virtual void OnServiceStarted() {}

  // The service the client was linked to has ended; calls under way failed
  // with kPeerGone. Reported with and without a launch policy.
  virtual void OnServiceLost(const ServiceLoss& loss) { (void)loss; }
  // The library started the service again and the new process has linked
  // (its event 21 came): re-apply the state the service holds for the
  // program, such as the item and the volume.
  virtual void OnServiceRestarted(uint32_t processId) { (void)processId; }
  // Unexpected ends came too fast (or the service cannot be started): the
  // library starts it no more.
  virtual void OnServiceGaveUp(const std::string& reason) { (void)reason; }

  // Download events (message type 1), from the download engine's observer.
  virtual void OnDownloadEvent1(SignWords sign, const std::string& text, uint32_t value) {
    (void)sign, (void)text, (void)value;
  }
  virtual void OnDownloadEvent2(SignWords sign) { (void)sign; }
  virtual void OnDownloadEvent3(SignWords sign, uint32_t value) { (void)sign, (void)value; }
  virtual void OnDownloadEvent4(SignWords sign, uint32_t first, uint32_t second, uint32_t third) {
    (void)sign, (void)first, (void)second, (void)third;
  }
  // Code 5 in its short shape: one Sign.
  virtual void OnDownloadEvent5(SignWords sign) { (void)sign; }
  // Code 5 in its long shape: two Signs and a text.
  virtual void OnDownloadEvent5Pair(SignWords first, SignWords second, const std::string& text) {
    (void)first, (void)second, (void)text;
  }
};

class Client {
 public:
  explicit Client(ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the call-center library and opens the client end of the channel;
  // events go to `events` (may be null: every liveness query is answered
  // alive, events are dropped). kNotOpen when the library or the channel
  // cannot be had; the detail says which.
  Result<Done> Open(ClientEvents* events = nullptr);
  // Ends deliveries and waits for running callbacks. Calls after it return
  // kNotOpen. Not from a callback.
  void Close();

  // Control messages.
  Result<bool> QueryAlive();       // MSG_QUERY_ALIVE: true when the service says it runs
  Result<bool> Shutdown();         // MSG_SHUTDOWN: true when the service accepted
  Result<Done> AnnounceExiting();  // MSG_CLIENT_EXITING: the watchdog stops reporting

  // Playback commands (message type 2). Each calls one operation of the
  // playback engine, named as the engine names it, and returns the engine's
  // 32-bit result where the command has a reply (Result<Done> where it has
  // none: the call returns once the service has handled it).
  Result<uint32_t> Request17Offset8(uint32_t value);                  // command 1: Request17, value at offset 8
  Result<uint32_t> SubmitItem(const ItemRecord& item, uint32_t tag);  // 3; event 20 comes first
  Result<uint32_t> Request4();                                        // 4
  Result<uint32_t> Request5();                                        // 5
  Result<uint32_t> Request6(uint32_t value);                          // 6
  Result<uint32_t> Request7(uint32_t first, uint32_t second);         // 7
  Result<uint32_t> Request8(uint32_t value);                          // 8
  Result<uint32_t> Request9(uint8_t value);                           // 9
  Result<uint32_t> SetVolume(float volume);                           // 10 (Request10)
  Result<uint32_t> Request11(uint32_t value);                         // 11
  Result<Done> Request12(const std::array<uint32_t, 4>& block);       // 12
  Result<Done> Request13(uint32_t value);                             // 13
  Result<Done> Request14(uint32_t value);                             // 14
  Result<Done> Request15(const std::array<uint32_t, 14>& block);      // 15
  Result<uint32_t> Request16(uint32_t value);                         // 16
  Result<uint32_t> Request17(uint32_t value);                         // 17
  Result<Done> Request18(uint32_t value);                             // 18
  Result<uint32_t> Request19();                                       // 19
  // 20: kNoReply when the engine has no media information to give.
  Result<MediaInfo> QueryMediaInfo();
  Result<Done> Request21();                      // 21
  Result<uint32_t> Request4096(uint32_t value);  // 4096
  Result<uint32_t> Request4097();                // 4097
  // 4098: a data block; the engine gets it only when it is not empty.
  Result<uint32_t> Request4098(uint32_t first, const std::vector<uint8_t>& data);
  Result<uint32_t> Request4099(uint32_t first, uint32_t second);  // 4099
  Result<uint32_t> Request4100(uint32_t value);                   // 4100

  // Download commands (message type 1), each one function of the download
  // engine.
  Result<uint8_t> StartDownload(SignWords sign, const std::string& text1, uint32_t number1, uint32_t number2,
                                uint32_t number3, uint32_t number4, bool flag,
                                const std::string& text2);                        // 5: the result byte
  Result<Done> StopDownload(SignWords sign, const std::string& text);             // 6
  Result<Done> DeleteResource(SignWords sign);                                    // 7
  Result<ResourceInfo> GetResourceInfo(SignWords sign, const std::string& text);  // 8
  Result<Done> StopAllDownloads();                                                // 10
  Result<Done> SetMessageWindow(uint32_t window);                                 // 11
  Result<Done> CallEx(const std::vector<uint8_t>& block);                         // 13

  // Any message as bytes, for tools that replay or probe (vqctl send):
  // with wantReply it waits for the service to handle it.
  Result<RawReply> SendRaw(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply);

 private:
  class Link;
  Link* link_;
};

}  // namespace vq
