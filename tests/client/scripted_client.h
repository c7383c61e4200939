// A client of the library over the message center's scripted call center:
// what the client sends ends as bytes the test reads back
// (center.channel.Sent()), and every request gets the scripted reply.
// Every reply buffer must be back when it goes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/msgcenter/scripted_call_center.h"
#include "vq/client.h"

struct ScriptedClient {
  explicit ScriptedClient(std::optional<std::vector<uint8_t>> reply = std::nullopt,
                          vq::ClientEvents* events = nullptr)
      : client(Settings(center)) {
    center.channel.replyBytes = std::move(reply);
    EXPECT_TRUE(client.Open(events));
  }
  ~ScriptedClient() {
    client.Close();
    EXPECT_EQ(center.OutstandingBuffers(), 0u);
  }
  static vq::ClientSettings Settings(ScriptedCallCenter& center) {
    vq::ClientSettings settings;
    settings.callCenter = &center;
    settings.linkWaitMs = 60;  // short: the scripted link never comes up by itself
    return settings;
  }
  std::vector<std::vector<uint8_t>> Payloads() {
    std::vector<std::vector<uint8_t>> payloads;
    for (const SentMessage& m : center.channel.Sent()) payloads.push_back(m.payload);
    return payloads;
  }

  ScriptedCallCenter center;  // first: it outlives the client
  vq::Client client;
};
