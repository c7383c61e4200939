// The one export of the download stand-in that is not part of the engine's
// interface: the peer-to-peer stand-in calls it from StopP2P, so that the
// download side stops its threads and never calls an observer again.
#pragma once

#include "vq/netfetch.h"

extern "C" NETFETCH_API void NetfetchStandinShutdown();
