/*
 * Checks that retiring the global message center hands back the old pointer and leaves null, but
 * returns only once a use already begun has ended. Two promises fix the order of the threads.
 */
#include "common/service_globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Shutdown must not destroy the message center while an engine thread is
// still sending through it.
TEST(RetireMsgCenter, WaitsForUsesInFlightAndLeavesLaterUsesWithNothing) {
  int object = 0;
  // Only this address is compared; the int behind it is never accessed as a message center here.
  CServiceMsgCenter* center = reinterpret_cast<CServiceMsgCenter*>(&object);
  g_pMsgCenter = center;

  std::promise<void> holding, release;
  std::thread engineThread([&] {
    MsgCenterUse use;
    EXPECT_EQ(use.Get(), center);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  auto retired = std::async(std::launch::async, [] { return RetireMsgCenter(); });
  EXPECT_EQ(retired.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "retired while a use was still in flight";
  {
    // Null is seen while retirement still waits, so the pointer must be cleared before the wait,
    // not after.
    MsgCenterUse late;
    EXPECT_EQ(late.Get(), nullptr);
  }
  release.set_value();
  EXPECT_EQ(retired.get(), center);
  engineThread.join();
  EXPECT_EQ(g_pMsgCenter.load(), nullptr);
}

TEST(RetireMsgCenter, ReturnsAtOnceWithoutUses) {
  g_pMsgCenter = nullptr;
  EXPECT_EQ(RetireMsgCenter(), nullptr);
}

}  // namespace
