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
      {9, kHasCode, t, 0, 44, 2, 4, 4, 8},
      {8, kHasCode | kHung, t, 0, 45, 2, 10, 8, 7},
      {7, kHasCode | kReturned | kHung, t, 0, 44, 1, 10, 30, 6},
      {6, kReturned, t, 0, 44, 2, 0, 2, 5},
      {5, kHasCode | kReturned, t, 0, 44, 2, 4000, 4, 4},
  };
  const std::vector<std::string> expected = {
      "#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 running (faulting thread)",
      "#8 2026-12-24 10:00:00.000005 UTC thread 45 type 2 code 10 set-volume length 8 running hung",
      "#7 2026-12-24 10:00:00.000005 UTC thread 44 type 1 code 10 stop-all length 30 returned hung",
      "#6 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code none length 2 returned",
      "#5 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4000 unknown length 4 returned",
  };
  EXPECT_EQ(vqctl::BreadcrumbLines(crumbs, 44), expected);
  // A hang dump has no faulting thread; the running and hung commands first.
  const std::vector<crash::Breadcrumb> active = vqctl::RunningOrHung(crumbs);
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(vqctl::BreadcrumbLines({active[0]}, 0),
            std::vector<std::string>{"#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 running"});
  EXPECT_EQ(active[1].sequence, 8u);
  EXPECT_EQ(active[2].sequence, 7u);
}

TEST(DumpTextTest, ACommandThatCannotBeTrueSaysWhy) {
  using namespace breadcrumbs;
  crash::DumpFacts facts;
  facts.ring = {64, 9};
  facts.processStartMicros = 1798106400ull * 1000000;
  facts.dumpMicros = facts.processStartMicros + 60000000;
  facts.threadsKnown = true;
  facts.threadIds = {44};
  // An empty slot 20 with two bits up: sequence and type.
  const crash::Breadcrumb invented = {1, 0, 0, 0, 0, 7, 0, 0, 20};
  EXPECT_EQ(vqctl::BreadcrumbLines({invented}, 44, &facts),
            std::vector<std::string>{
                "#1 1970-01-01 00:00:00.000000 UTC thread 0 type 7 code none length 0 running "
                "[cannot be true: sequence 1 does not belong in slot 20; unknown type 7; time before the "
                "process began; running on thread 0, which the dump does not hold]"});
  const crash::Breadcrumb fine = {9, kHasCode, facts.processStartMicros + 5, 0, 44, 2, 4, 4, 8};
  EXPECT_EQ(vqctl::BreadcrumbLines({fine}, 44, &facts),
            std::vector<std::string>{"#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 "
                                     "running (faulting thread)"});
}

}  // namespace
