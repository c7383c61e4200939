// The peer-to-peer start, its failure path, the single stop, and the status
// callback.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "p2p/p2p_start.h"
#include "p2p_seams.h"

namespace {

using Calls = std::vector<std::string>;

TEST(PeerToPeerStartTest, StartsAndStopsOnce) {
  static const struct {
    const char* name;
    int32_t startResult;
    bool started;
    Calls startCalls;
  } kCases[] = {
      {"started", 1, true, {"StartVQMV '' ''", "StartP2P_V1 callback"}},
      {"any non-zero result starts", -1, true, {"StartVQMV '' ''", "StartP2P_V1 callback"}},
      {"zero fails",
       0,
       false,
       {"StartVQMV '' ''", "StartP2P_V1 callback", "YL_Log CoreService 4 CoreService [StartP2P failed]", "StopP2P"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The reset empties the call record and puts startP2PResult back to 1, so it has to come
    // before this row's result is set.
    ResetSeams();
    Seams().startP2PResult = c.startResult;
    EXPECT_EQ(StartPeerToPeer(), c.started);
    EXPECT_EQ(Seams().calls, c.startCalls);
    // Holds for the failing row too: the callback is handed over with the start call, before its
    // result is known.
    EXPECT_EQ(Seams().statusCallback, &OnP2PStatus);

    // The stop after the loop adds StopP2P only when the failed start has
    // not already made it.
    StopPeerToPeer();
    // The second stop must leave no trace: after a successful start the two calls add one StopP2P
    // between them, after a failed start none.
    StopPeerToPeer();
    Calls expected = c.startCalls;
    if (c.started) expected.push_back("StopP2P");
    EXPECT_EQ(Seams().calls, expected);
  }
}

// The failure line is logged as it stands, not through a format with arguments.
TEST(PeerToPeerStartTest, FailureLineIsPlainText) {
  ResetSeams();
  Seams().startP2PResult = 0;
  StartPeerToPeer();
  // The calls record would look the same if this text were passed as a %s argument; only the raw
  // format tells the two apart.
  EXPECT_EQ(Seams().logFormats, (std::vector<std::string>{"StartP2P failed"}));
}

// The sign alone decides: 0 and INT32_MAX leave no record, while -1 gives the log line and then
// the post, in that order.
TEST(P2PStatusTest, NegativeStatusLogsAndClosesTheService) {
  static const struct {
    const char* name;
    const char* reportedName;
    int32_t status;
    Calls calls;
  } kCases[] = {
      {"zero", "x", 0, {}},
      {"positive", "x", 5, {}},
      {"largest", "x", INT32_MAX, {}},
      {"minus one", "x", -1, {"YL_Log CoreService 4 CoreService [x status: -1]", "Post 16 0 0"}},
      {"smallest",
       "peer",
       INT32_MIN,
       {"YL_Log CoreService 4 CoreService [peer status: -2147483648]", "Post 16 0 0"}},
      {"a name with conversions is data",
       "%s%n%x",
       -2,
       {"YL_Log CoreService 4 CoreService [%s%n%x status: -2]", "Post 16 0 0"}},
      {"empty name", "", -3, {"YL_Log CoreService 4 CoreService [ status: -3]", "Post 16 0 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetSeams();
    OnP2PStatus(c.reportedName, c.status);
    EXPECT_EQ(Seams().calls, c.calls);
    // The name must travel as an argument, since %n inside a format would write to memory. Rows
    // with a status of 0 or more log nothing and skip this loop.
    for (const std::string& format : Seams().logFormats) EXPECT_EQ(format, "%s status: %d");
  }
}

}  // namespace
