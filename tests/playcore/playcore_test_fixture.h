// A bridge in g_pPlayCoreStub with a scripted engine, and a message center in
// g_pMsgCenter whose sends and reply buffers the fakes record.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "playcore/play_core_stub.h"
#include "playcore_fakes.h"

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCenterState();
    LibraryState() = FakeLibraryState{};
    LibraryState().factoryResult = &engine;
    stub = std::make_unique<CPlayCoreStub>();
    engine.calls.clear();  // Initialize belongs to the lifetime tests
    g_pPlayCoreStub = stub.get();
    g_pMsgCenter = &center;
  }
  void TearDown() override {
    g_pMsgCenter = nullptr;
    g_pPlayCoreStub = nullptr;
    stub.reset();
    EXPECT_EQ(CenterState().liveReplyBuffers, 0) << "a reply buffer was neither handed over nor freed";
  }
  std::vector<SentMessage> Sent() {
    std::lock_guard<std::mutex> lock(CenterState().mutex);
    return CenterState().sent;
  }

  ScriptedEngine engine;
  CServiceMsgCenter center{CommandDispatchers{}};  // answers and sends; routes nothing
  std::unique_ptr<CPlayCoreStub> stub;
};

inline Bytes U32Bytes(uint32_t v) { return Payload().U32(v).bytes; }
