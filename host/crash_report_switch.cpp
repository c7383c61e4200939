/*
 * Answers two on/off questions from configuration, each value preset to 1 so that an unwritten one
 * counts as enabled.
 */
#include "crash_report_switch.h"

#include <cstdint>

#include "vq/vqmodconfig.h"

bool IsCrashReportDisabled(IConfigManager& config) {
  uint8_t enabled = 1;
  config.GetConfigBool("ErrorReportNew", "enabled", &enabled);
  return enabled == 0;
}

bool IsHangDumpEnabled(IConfigManager& config) {
  uint8_t enabled = 1;
  config.GetConfigBool("HangDump", "enabled", &enabled);
  return enabled != 0;
}
