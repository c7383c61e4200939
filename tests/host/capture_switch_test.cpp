// The capture's settings as the service reads them: the real configuration
// library over a real config.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "capture_switch.h"
#include "msgcenter/message_capture.h"
#include "vq/vqmodconfig.h"
#include "win_test_support.h"

namespace {

// Capture is off unless the value reads as true, so a missing or garbled setting never turns it
// on. A bad size does not turn it off either.
TEST(CaptureSwitch, OnOnlyWhenEnabledIsTrueWithABoundedFileSize) {
  constexpr uint32_t kDefault = capture::kDefaultFileLimit;
  // Sizes are given in KB and limits in bytes: 512 becomes 524288. A readable size out of range is
  // clamped, so 1 gives 64 KB, while a negative or non-numeric one falls back to the default.
  // 99999999 KB would not fit in 32 bits once multiplied by 1024, so the ceiling has to apply
  // before the value is narrowed.
  static const struct {
    const char* name;
    const char* ini;  // nullptr: no config.ini
    bool enabled;
    uint32_t fileLimit;
  } kCases[] = {
      {"no file", nullptr, false, kDefault},
      {"no section", "[config]\nversion=1\n", false, kDefault},
      {"false", "[Capture]\nenabled=false\n", false, kDefault},
      {"unparsable", "[Capture]\nenabled=maybe\n", false, kDefault},
      {"true", "[Capture]\nenabled=true\n", true, kDefault},
      {"1 with a size", "[Capture]\nenabled=1\nmax_file_kb=512\n", true, 512u * 1024},
      {"size below the floor", "[Capture]\nenabled=true\nmax_file_kb=1\n", true, 64u * 1024},
      {"size above the ceiling", "[Capture]\nenabled=true\nmax_file_kb=99999999\n", true, 1024u * 1024 * 1024},
      {"size not a number", "[Capture]\nenabled=true\nmax_file_kb=lots\n", true, kDefault},
      {"negative size", "[Capture]\nenabled=true\nmax_file_kb=-5\n", true, kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = vqtest::MakeTempDirectory("capture-switch");
    _putenv(("VQ_CONFIG_DIR=" + dir).c_str());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // settings are read.
    if (c.ini) std::ofstream(dir + "\\config.ini", std::ios::binary) << c.ini;
    const CaptureSettings settings = ReadCaptureSettings(*AfxGetConfigManager());
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.fileLimit, c.fileLimit);
  }
}

}  // namespace
