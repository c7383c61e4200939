// A connection of the call-center library from inside, over a pipe of the
// test's own: closing its pool while the connection's I/O work still waits
// in the queue must not leave Finish waiting for work that never runs, a
// request whose payload is written from the caller's buffer gives that
// buffer back only once the writer no longer reads it, and a sender's
// thread that ends leaves no write of its own to be cancelled.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery_pool.h"
#include "raw_client_win.h"
#include "relay_connection_win.h"
#include "relayhub.h"

namespace {

// A pipe whose server end the test reads itself (synchronously), and a
// connection on its client end that delivers nothing. The pipe's small
// buffer leaves a large write under way until the test reads.
struct RawPeer {
  explicit RawPeer(uint32_t drainMs) {
    const std::string name = "\\\\.\\pipe\\vq-connection-raw-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++serial);
    server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                              4096, 4096, 0, nullptr);
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) return;
    connection = std::make_shared<relayhub::Connection>(
        client, false, GetCurrentProcessId(), 1, pool, relayhub::Connection::Limits{60000, drainMs},
        [](const std::shared_ptr<relayhub::Connection>&, const relayhub::FrameHeader&, uint8_t*, size_t) {},
        [](const std::string&) {});
    connection->Start();
  }
  ~RawPeer() {
    if (connection) {
      connection->Drop("test over");
      pool.Close();
      connection->Finish();
    }
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  // Reads until `count` frames have come (or the pipe fails), in order.
  std::vector<relayhub::FrameHeader> ReadFrames(size_t count) {
    std::vector<relayhub::FrameHeader> frames;
    relaytest::ReadRawFrames(
        server, [&] { return frames.size() >= count; },
        [&](const relayhub::FrameHeader& header, relayhub::Payload&) { frames.push_back(header); });
    return frames;
  }
  // What the pipe holds now, without waiting for more.
  std::vector<uint8_t> ReadWhatIsThere() {
    std::vector<uint8_t> bytes;
    DWORD available = 0;
    while (PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      const size_t at = bytes.size();
      bytes.resize(at + available);
      DWORD got = 0;
      if (!ReadFile(server, bytes.data() + at, available, &got, nullptr)) break;
      bytes.resize(at + got);
    }
    return bytes;
  }

  static inline int serial = 0;
  relayhub::DeliveryPool pool{4, 8, 1000};
  HANDLE server = INVALID_HANDLE_VALUE;
  std::shared_ptr<relayhub::Connection> connection;
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

constexpr uint32_t kLarge = 1u << 20;  // written from the caller's buffer

// Behind a write under way, a request that times out before its frame began
// to go out is taken off the queue: the peer sees the frames around it, and
// none of it.
TEST(RelayConnectionTest, ARequestThatTimesOutBeforeItsWriteBeganIsNeverSent) {
  RawPeer peer(60000);
  ASSERT_TRUE(peer.connection);
  const std::vector<uint8_t> first(256 * 1024, 1), request(kLarge, 2), last{3, 3, 3};
  ASSERT_EQ(VQ_S_OK, peer.connection->Post(relayhub::FrameKind::OneWay, 0, 1, first.data(), 256 * 1024));
  relayhub::Payload reply;
  EXPECT_EQ(relayhub::kStatusTimeout, peer.connection->Request(2, request.data(), kLarge, 50, reply));
  ASSERT_EQ(VQ_S_OK, peer.connection->Post(relayhub::FrameKind::OneWay, 0, 3, last.data(), 3));
  const std::vector<relayhub::FrameHeader> frames = peer.ReadFrames(2);
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(1u, frames[0].type);
  EXPECT_EQ(3u, frames[1].type) << "the request that timed out went out after all";
}

// A request that times out while its payload is being written returns only
// once the writer let go of the caller's buffer: here the peer reads
// nothing, so the drain bound drops the connection and cancels the write.
// What reached the pipe is the payload as it was, whatever the caller does
// with its buffer afterwards.
TEST(RelayConnectionTest, ARequestThatTimesOutWhileWrittenLetsGoOfTheCallersBuffer) {
  RawPeer peer(300);
  ASSERT_TRUE(peer.connection);
  std::vector<uint8_t> request(kLarge, 0x5A);
  relayhub::Payload reply;
  EXPECT_EQ(relayhub::kStatusTimeout, peer.connection->Request(2, request.data(), kLarge, 50, reply));
  EXPECT_EQ(0u, peer.connection->UnfinishedSince()) << "a write still under way when the request returned";
  std::fill(request.begin(), request.end(), 0xA5);  // the caller reuses its buffer
  EXPECT_TRUE(WaitFor([&] { return peer.connection->Dropped(); })) << "the write the peer did not take";
  const std::vector<uint8_t> arrived = peer.ReadWhatIsThere();
  ASSERT_GE(arrived.size(), relayhub::kFrameHeaderSize);
  EXPECT_TRUE(std::all_of(arrived.begin() + relayhub::kFrameHeaderSize, arrived.end(),
                          [](uint8_t byte) { return byte == 0x5A; }));
}

// Holds the loader's lock for as long as it lives, as a thread does while
// it starts or a library loads.
class LoaderLock {
 public:
  LoaderLock() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    lock_ = reinterpret_cast<Lock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    unlock_ = reinterpret_cast<Unlock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    held_ = lock_ && unlock_ && lock_(0, nullptr, &cookie_) == 0;
  }
  ~LoaderLock() {
    if (held_) unlock_(0, cookie_);
  }
  LoaderLock(const LoaderLock&) = delete;
  LoaderLock& operator=(const LoaderLock&) = delete;

  bool Held() const { return held_; }

 private:
  using Lock = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using Unlock = LONG(WINAPI*)(ULONG, ULONG_PTR);
  Lock lock_ = nullptr;
  Unlock unlock_ = nullptr;
  ULONG_PTR cookie_ = 0;
  bool held_ = false;
};

// A sender's write that the pipe cannot take at once (the peer's buffer is
// 4 KiB): a thread of the test's own posts a 256 KiB frame, and the peer
// reads its first 1,000 bytes. The system cancels a write when the thread
// that issued it ends, and a pipe write cancelled after the peer took part
// of it loses the rest while it reports nothing taken.
class LeftWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.connection);
    payload_.resize(256 * 1024);
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Expect(1, payload_);
    {
      // A pool thread runs before the sender posts, so that the drain has a
      // thread that needs no start: a thread's start takes the loader's
      // lock, which one case holds.
      HANDLE ran = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      ASSERT_TRUE(peer_.pool.PostIo([ran] { SetEvent(ran); }));
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ran, 20000));
      CloseHandle(ran);
    }
    thread_ = CreateThread(nullptr, 0, &LeftWriteTest::Send, this, 0, nullptr);
    ASSERT_NE(nullptr, thread_);
    arrived_.resize(1000);
    DWORD got = 0;
    for (size_t at = 0; at < arrived_.size(); at += got)
      ASSERT_TRUE(ReadFile(peer_.server, arrived_.data() + at, static_cast<DWORD>(arrived_.size() - at), &got,
                           nullptr));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(posted_, 20000));
    ASSERT_EQ(VQ_S_OK, status_);
  }
  void TearDown() override {
    SetEvent(end_);
    if (thread_) {
      WaitForSingleObject(thread_, 20000);
      CloseHandle(thread_);
    }
    CloseHandle(posted_);
    CloseHandle(end_);
  }

  // The sending thread ends once `end_` is set.
  static DWORD WINAPI Send(void* context) {
    auto* self = static_cast<LeftWriteTest*>(context);
    self->status_ = self->peer_.connection->Post(relayhub::FrameKind::OneWay, 0, 1, self->payload_.data(),
                                                 static_cast<uint32_t>(self->payload_.size()));
    SetEvent(self->posted_);
    WaitForSingleObject(self->end_, INFINITE);
    return 0;
  }
  // The frame goes on the bytes the peer should read.
  void Expect(uint32_t type, const std::vector<uint8_t>& payload) {
    const size_t at = expected_.size();
    expected_.resize(at + relayhub::kFrameHeaderSize);
    relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, type, static_cast<uint32_t>(payload.size())},
                                expected_.data() + at);
    expected_.insert(expected_.end(), payload.begin(), payload.end());
  }
  // Posts a small frame behind the large one and reads until both are
  // there (or 20 s pass): what the post returned.
  VqResult PostLastAndReadOn() {
    const std::vector<uint8_t> last{3, 3, 3};
    const VqResult posted = peer_.connection->Post(relayhub::FrameKind::OneWay, 0, 3, last.data(), 3);
    Expect(3, last);
    ReadOn([&] { return arrived_.size() >= expected_.size(); });
    return posted;
  }
  // Reads what comes until `enough` says so (or 20 s pass).
  void ReadOn(const std::function<bool()>& enough) {
    WaitFor([&] {
      const std::vector<uint8_t> more = peer_.ReadWhatIsThere();
      arrived_.insert(arrived_.end(), more.begin(), more.end());
      return enough();
    });
  }
  // How many of the bytes read agree with those expected, from the first.
  size_t Agreeing() const {
    const size_t common = std::min(expected_.size(), arrived_.size());
    return std::mismatch(expected_.begin(), expected_.begin() + common, arrived_.begin()).first - expected_.begin();
  }

  RawPeer peer_{60000};
  std::vector<uint8_t> payload_, expected_, arrived_;
  HANDLE thread_ = nullptr;
  HANDLE posted_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE end_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  VqResult status_ = VQ_E_FAIL;
};

// The sender's thread ends while another thread does what a thread does as
// it starts: it holds the loader's lock and then asks for fiber-local data.
// The system holds its lock on that data over the wait at the sender's end,
// so the wait must not need the loader's: the other thread then goes on once
// the peer has read the write, and both threads end. (The first such wait in
// a process once looked a function up, which takes the loader's lock; the
// two threads then waited for each other.)
TEST_F(LeftWriteTest, ASenderThatEndsWhileAThreadStartsDoesNotDeadlockWithIt) {
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE allocated = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool locked = false;
  std::thread starting([&] {
    LoaderLock loader;
    locked = loader.Held();
    SetEvent(held);
    if (!locked) return;
    WaitForSingleObject(go, INFINITE);
    const DWORD slot = FlsAlloc(nullptr);
    SetEvent(allocated);
    if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
  });
  WaitForSingleObject(held, INFINITE);
  if (!locked) {
    starting.join();
    FAIL() << "the loader's lock could not be taken";
  }
  SetEvent(end_);
  // The sender's end begins, and waits for its write.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread_, 1000));
  SetEvent(go);
  EXPECT_EQ(VQ_S_OK, PostLastAndReadOn());
  const bool wentOn = WaitForSingleObject(allocated, 10000) == WAIT_OBJECT_0;
  EXPECT_TRUE(wentOn) << "the sender's end and the starting thread wait for each other";
  if (!wentOn) TerminateProcess(GetCurrentProcess(), 1);  // neither the threads nor the process could end
  starting.join();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread_, 20000));
  EXPECT_EQ(expected_.size(), arrived_.size());
  EXPECT_EQ(std::min(expected_.size(), arrived_.size()), Agreeing());
  EXPECT_FALSE(peer_.connection->Dropped());
  for (HANDLE event : {held, go, allocated}) CloseHandle(event);
}

// The sender's thread ends: it stays until the peer has taken the write,
// and the peer reads each frame once, whole and in order, on a connection
// that goes on.
TEST_F(LeftWriteTest, ASenderThatEndsLeavesTheStreamWhole) {
  SetEvent(end_);
  // Its write cannot be done before the peer reads on.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread_, 1000))
      << "the sender's thread ended with its write under way";
  ASSERT_EQ(VQ_S_OK, PostLastAndReadOn());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread_, 20000));
  EXPECT_EQ(std::min(expected_.size(), arrived_.size()), Agreeing())
      << "the bytes the peer read differ from byte " << Agreeing() << " on";
  EXPECT_EQ(expected_.size(), arrived_.size());
  EXPECT_FALSE(peer_.connection->Dropped());
}

// A sender's thread killed outright runs nothing as it ends, and its write
// is cancelled: what the peer got of it is not known, so the connection is
// dropped, and no byte the peer took comes again.
TEST_F(LeftWriteTest, AKilledSendersCancelledWriteDropsTheConnection) {
  ASSERT_TRUE(TerminateThread(thread_, 1));  // it waits for end_, holding nothing
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread_, 20000));
  EXPECT_TRUE(WaitFor([&] { return peer_.connection->Dropped(); })) << "the cancelled write was written again";
  ReadOn([] { return true; });  // once dropped, nothing more is written
  EXPECT_EQ(arrived_.size(), Agreeing()) << "the bytes the peer read differ from byte " << Agreeing() << " on";
}

TEST(RelayConnectionTest, FinishDoesNotWaitForWorkThePoolDroppedUnrun) {
  const std::string name = "\\\\.\\pipe\\vq-connection-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();

  // A pool without threads: the connection's first read stays queued.
  relayhub::DeliveryPool pool(1, 0, 100);
  auto connection = std::make_shared<relayhub::Connection>(
      client, false, GetCurrentProcessId(), 1, pool, relayhub::Connection::Limits{1000, 1000},
      [](const std::shared_ptr<relayhub::Connection>&, const relayhub::FrameHeader&, uint8_t*, size_t) {},
      [](const std::string&) {});
  connection->Start();
  connection->Drop("test");
  pool.Close();  // drops the queued read unrun

  // Finish on a thread of its own, so that a wait for ever fails the test
  // instead of hanging it.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  std::thread([connection, finished] {
    connection->Finish();
    finished->set_value();
  }).detach();
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Finish waits for I/O work that the closed pool will never run";
  if (!returned) TerminateProcess(GetCurrentProcess(), 1);  // the waiting thread would hold the exit
  CloseHandle(server);
}

}  // namespace
