// The download bridge as the engine and the client see it: a CP2PStub in
// g_pP2PStub and a message center in g_pMsgCenter, with the engine exports
// and the message center's sends recorded by the seams (p2p_seams.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/p2p_stub.h"
#include "p2p_seams.h"

class DownloadBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeams();
    g_pMsgCenter = &center_;
    g_pP2PStub = &stub_;
  }
  void TearDown() override {
    g_pMsgCenter = nullptr;
    g_pP2PStub = nullptr;
  }

  CServiceMsgCenter center_{CommandDispatchers{}};  // answers and sends; routes nothing
  CP2PStub stub_;
};

inline Sign MakeSign(uint32_t first, uint32_t second) {
  Sign sign;
  sign.first = first;
  sign.second = second;
  return sign;
}
