// The download bridge: the engine's observer, turning each observer event
// into a download event for the client. Holds no state.
#pragma once

#include "vq/netfetch.h"

class CP2PStub : public P2PObserver {
 public:
  void OnDownloadEvent1(Sign& sign, const char* text, uint32_t value) override;
  void OnDownloadEvent2(Sign& sign) override;
  void OnDownloadEvent3(Sign& sign, uint32_t value) override;
  void OnDownloadEvent4(Sign& sign, uint32_t first, uint32_t second, uint32_t third) override;
  void OnDownloadEvent5(Sign& sign) override;
  void OnDownloadEvent6(Sign& first, Sign& second, const char* text) override;
};
