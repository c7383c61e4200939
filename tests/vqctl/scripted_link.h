// vqctl's link for the groups' tests: the client library over the message
// center's scripted call center, so a group's typed calls and probes end as
// bytes the test reads back (center.channel.Sent()).
#pragma once

#include <optional>
#include <vector>

#include "tests/msgcenter/scripted_call_center.h"
#include "tools/vqctl/command_group.h"
#include "vq/client.h"

struct ScriptedLink {
  explicit ScriptedLink(std::optional<std::vector<uint8_t>> reply = std::nullopt)
      : client(Settings(this)), connection(client) {
    center.channel.replyBytes = std::move(reply);
    client.Open();
  }
  static vq::ClientSettings Settings(ScriptedLink* link) {
    vq::ClientSettings settings;
    settings.callCenter = &link->center;
    settings.linkWaitMs = 60;
    return settings;
  }
  std::vector<std::vector<uint8_t>> Payloads() {
    std::vector<std::vector<uint8_t>> payloads;
    for (const SentMessage& m : center.channel.Sent()) payloads.push_back(m.payload);
    return payloads;
  }

  ScriptedCallCenter center;
  vq::Client client;
  vqctl::LibraryConnection connection;
};
