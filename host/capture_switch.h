#pragma once

#include <cstdint>

struct IConfigManager;

// The link capture's settings: "Capture"/"enabled" (off unless present and
// true) and "Capture"/"max_file_kb", the bound of each of the two files in
// KiB (capture::kDefaultFileLimit when absent or not a number; at least
// 64 KiB, at most 1 GiB).
struct CaptureSettings {
  bool enabled;
  uint32_t fileLimit;  // bytes
};
CaptureSettings ReadCaptureSettings(IConfigManager& config);
