// The crash-report and hang-dump switches as the service reads them: the real configuration
// library over a real config.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "crash_report_switch.h"
#include "vq/vqmodconfig.h"
#include "win_test_support.h"

namespace {

// Reports stay on unless the value clearly reads as false: a missing, empty or unparsable value
// counts as enabled.
TEST(CrashReportSwitch, DisabledOnlyWhenEnabledIsFalse) {
  // The two result columns have opposite senses: disabled is true when reports are off, hangDumps
  // is true when hang dumps are on. Turning off [ErrorReportNew] must leave hangDumps true, and
  // turning off [HangDump] must leave disabled false.
  static const struct {
    const char* name;
    const char* ini;  // nullptr: no config.ini
    bool disabled;
    bool hangDumps;
  } kCases[] = {
      {"no file", nullptr, false, true},
      {"no section", "[config]\nversion=1\n", false, true},
      {"no key", "[ErrorReportNew]\nother=false\n", false, true},
      {"true", "[ErrorReportNew]\nenabled=true\n", false, true},
      {"1", "[ErrorReportNew]\nenabled=1\n", false, true},
      {"false", "[ErrorReportNew]\nenabled=false\n", true, true},
      {"FALSE", "[ErrorReportNew]\nenabled=FALSE\n", true, true},
      {"0", "[ErrorReportNew]\nenabled=0\n", true, true},
      {"unparsable", "[ErrorReportNew]\nenabled=off-ish\n", false, true},
      {"empty", "[ErrorReportNew]\nenabled=\n", false, true},
      // Hang dumps have a switch of their own.
      {"hang dumps off", "[HangDump]\nenabled=false\n", false, false},
      {"hang dumps on", "[HangDump]\nenabled=true\n", false, true},
      {"hang dumps unparsable", "[HangDump]\nenabled=off-ish\n", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = vqtest::MakeTempDirectory("crash-switch");
    // Must come before the configuration manager is asked below, so that each case reads its own
    // directory.
    _putenv(("VQ_CONFIG_DIR=" + dir).c_str());
    // With a null ini nothing is written, and both switches must then give their defaults.
    // Otherwise the unnamed stream flushes and closes here, before the reads.
    if (c.ini) std::ofstream(dir + "\\config.ini", std::ios::binary) << c.ini;
    EXPECT_EQ(IsCrashReportDisabled(*AfxGetConfigManager()), c.disabled);
    EXPECT_EQ(IsHangDumpEnabled(*AfxGetConfigManager()), c.hangDumps);
  }
}

}  // namespace
