// The crash-report switch as the service reads it: the real configuration
// library over a real config.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "crash_report_switch.h"
#include "vq/vqmodconfig.h"
#include "win_test_support.h"

namespace {

TEST(CrashReportSwitch, DisabledOnlyWhenEnabledIsFalse) {
  static const struct {
    const char* name;
    const char* ini;  // nullptr: no config.ini
    bool disabled;
  } kCases[] = {
      {"no file", nullptr, false},
      {"no section", "[config]\nversion=1\n", false},
      {"no key", "[ErrorReportNew]\nother=false\n", false},
      {"true", "[ErrorReportNew]\nenabled=true\n", false},
      {"1", "[ErrorReportNew]\nenabled=1\n", false},
      {"false", "[ErrorReportNew]\nenabled=false\n", true},
      {"FALSE", "[ErrorReportNew]\nenabled=FALSE\n", true},
      {"0", "[ErrorReportNew]\nenabled=0\n", true},
      {"unparsable", "[ErrorReportNew]\nenabled=off-ish\n", false},
      {"empty", "[ErrorReportNew]\nenabled=\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = vqtest::MakeTempDirectory("crash-switch");
    _putenv(("VQ_CONFIG_DIR=" + dir).c_str());
    if (c.ini) std::ofstream(dir + "\\config.ini", std::ios::binary) << c.ini;
    EXPECT_EQ(IsCrashReportDisabled(*AfxGetConfigManager()), c.disabled);
  }
}

}  // namespace
