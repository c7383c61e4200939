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

// A thread that sends one frame and ends.
struct EndingSender {
  relayhub::Connection* connection;
  const std::vector<uint8_t>* payload;
  VqResult posted = VQ_E_FAIL;
  HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // Post has returned

  static DWORD WINAPI Run(void* context) {
    auto* self = static_cast<EndingSender*>(context);
    self->posted = self->connection->Post(relayhub::FrameKind::OneWay, 0, 1, self->payload->data(),
                                          static_cast<uint32_t>(self->payload->size()));
    SetEvent(self->returned);
    return 0;
  }
};

// The system cancels a write when the thread that issued it ends, and a
// pipe write cancelled after the peer took part of it loses the rest while
// it reports nothing taken. A sender whose write the pipe could not take at
// once ends here while the peer has read only the first bytes of it: the
// thread stays until the peer has taken the write, and the peer reads each
// frame once, whole and in order, on a connection that goes on.
TEST(RelayConnectionTest, ASenderThatEndsWithItsWriteUnderWayLeavesTheStreamWhole) {
  RawPeer peer(60000);
  ASSERT_TRUE(peer.connection);
  std::vector<uint8_t> payload(256 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::vector<uint8_t> last{3, 3, 3};
  std::vector<uint8_t> expected(relayhub::kFrameHeaderSize);
  relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, 1, static_cast<uint32_t>(payload.size())},
                              expected.data());
  expected.insert(expected.end(), payload.begin(), payload.end());
  expected.resize(expected.size() + relayhub::kFrameHeaderSize);
  relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, 3, 3},
                              expected.data() + expected.size() - relayhub::kFrameHeaderSize);
  expected.insert(expected.end(), last.begin(), last.end());

  EndingSender sender{peer.connection.get(), &payload};
  HANDLE thread = CreateThread(nullptr, 0, &EndingSender::Run, &sender, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  std::vector<uint8_t> arrived(1000);
  DWORD got = 0;
  for (size_t at = 0; at < arrived.size(); at += got)
    ASSERT_TRUE(ReadFile(peer.server, arrived.data() + at, static_cast<DWORD>(arrived.size() - at), &got, nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sender.returned, 20000));
  EXPECT_EQ(VQ_S_OK, sender.posted);
  // Its write cannot be done before the peer reads on.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 1000))
      << "the sender's thread ended with its write under way";
  ASSERT_EQ(VQ_S_OK, peer.connection->Post(relayhub::FrameKind::OneWay, 0, 3, last.data(), 3));
  WaitFor([&] {
    const std::vector<uint8_t> more = peer.ReadWhatIsThere();
    arrived.insert(arrived.end(), more.begin(), more.end());
    return arrived.size() >= expected.size();
  });
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
  CloseHandle(thread);
  CloseHandle(sender.returned);
  const size_t common = std::min(expected.size(), arrived.size());
  const size_t same = std::mismatch(expected.begin(), expected.begin() + common, arrived.begin()).first -
                      expected.begin();
  EXPECT_EQ(common, same) << "the bytes the peer read differ from byte " << same << " on";
  EXPECT_EQ(expected.size(), arrived.size());
  EXPECT_FALSE(peer.connection->Dropped());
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
