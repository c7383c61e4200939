// A connection of the call-center library from inside, over a pipe of the
// test's own: closing its pool while the connection's I/O work still waits
// in the queue must not leave Finish waiting for work that never runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "delivery_pool.h"
#include "relay_connection_win.h"

namespace {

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
      [](const std::shared_ptr<relayhub::Connection>&, const relayhub::FrameHeader&, relayhub::Payload&) {},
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
