// The dump report's text: exception names, module+offset, breadcrumb lines.
#include <gtest/gtest.h>

#include "common/breadcrumbs.h"
#include "crash/crash_text.h"
#include "dump_text.h"

namespace {

TEST(DumpTextTest, AddressesAsModulePlusOffset) {
  const std::vector<vqctl::DumpModule> modules = {{0x400000, 0x1000, "VqCoreService.exe"},
                                                  {0x6b8c0000, 0x2f5000, "AudioEngine.dll"}};
  static const struct {
    uint64_t address;
    const char* text;
  } kCases[] = {
      {0x400000, "VqCoreService.exe+0x0"},
      {0x400fff, "VqCoreService.exe+0xfff"},
      {0x401000, "0x00401000"},  // one past the image
      {0x6b8c2b35, "AudioEngine.dll+0x2b35"},
      {0x10, "0x00000010"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vqctl::ModuleOffset(modules, c.address), c.text);
  }
  EXPECT_STREQ(crash::ExceptionName(0xC0000005), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(crash::ExceptionName(0xC00000FD), "EXCEPTION_STACK_OVERFLOW");
  EXPECT_STREQ(crash::ExceptionName(0x12345678), "unknown exception");
}

TEST(DumpTextTest, BreadcrumbsSayWhatRanAndWhere) {
  using namespace breadcrumbs;
  const uint64_t t = 1798106400ull * 1000000 + 5;  // 2026-12-24 10:00:00.000005 UTC
  const std::vector<crash::Breadcrumb> crumbs = {
      {9, kHasCode, t, 0, 44, 2, 4, 4},
      {8, kHasCode | kHung, t, 0, 45, 2, 10, 8},
      {7, kHasCode | kReturned | kHung, t, 0, 44, 1, 5, 30},
      {6, kReturned, t, 0, 44, 2, 0, 2},
  };
  const std::vector<std::string> expected = {
      "#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 length 4 running (faulting thread)",
      "#8 2026-12-24 10:00:00.000005 UTC thread 45 type 2 code 10 length 8 running hung",
      "#7 2026-12-24 10:00:00.000005 UTC thread 44 type 1 code 5 length 30 returned hung",
      "#6 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code none length 2 returned",
  };
  EXPECT_EQ(vqctl::BreadcrumbLines(crumbs, 44), expected);
}

}  // namespace
