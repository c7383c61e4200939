/*
 * Turns two configuration values into capture settings; the size is read only when capture is on,
 * so a disabled capture keeps the default limit.
 */
#include "capture_switch.h"

#include <cstdlib>
#include <string>

#include "msgcenter/message_capture.h"
#include "vq/vqmodconfig.h"

CaptureSettings ReadCaptureSettings(IConfigManager& config) {
  CaptureSettings settings{false, capture::kDefaultFileLimit};
  uint8_t enabled = 0;
  config.GetConfigBool("Capture", "enabled", &enabled);
  settings.enabled = enabled == 1;
  if (!settings.enabled) return settings;

  std::string text;
  config.GetConfigString("Capture", "max_file_kb", text);
  char* end = nullptr;
  const unsigned long long kib = text.empty() ? 0 : std::strtoull(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && text[0] != '-' && kib > 0) {
    constexpr unsigned long long kMinKib = 64, kMaxKib = 1024 * 1024;
    // Clamping comes before the multiplication: 10 becomes 64 KiB, or 65536 bytes, and even an
    // overflowing number ends at 2^30, which fits uint32_t.
    settings.fileLimit = static_cast<uint32_t>((kib < kMinKib ? kMinKib : kib > kMaxKib ? kMaxKib : kib) * 1024);
  }
  return settings;
}
