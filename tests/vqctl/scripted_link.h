// vqctl's link for the groups' tests: the client library over the scripted
// call center (tests/client/scripted_client.h), as a vqctl Connection.
#pragma once

#include "tests/client/scripted_client.h"
#include "tools/vqctl/command_group.h"

struct ScriptedLink : ScriptedClient {
  explicit ScriptedLink(std::optional<std::vector<uint8_t>> reply = std::nullopt)
      : ScriptedClient(std::move(reply)), connection(client) {}
  vqctl::LibraryConnection connection;
};
