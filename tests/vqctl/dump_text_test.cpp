// The dump report's text and JSON: exception names, module+offset, breadcrumb
// lines and objects, the whole report in both forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/breadcrumbs.h"
#include "crash/crash_text.h"
#include "dump_text.h"

namespace {

using Json = nlohmann::ordered_json;

// The 5 microseconds show that the fraction is printed to six digits with leading zeros, as
// .000005. The ull suffix makes the product, about 1.8e15, a 64-bit one.
const uint64_t kTime = 1798106400ull * 1000000 + 5;  // 2026-12-24 10:00:00.000005 UTC

// Commands of every state, newest first: running on the faulting thread 44,
// running and hung elsewhere, returned after being reported hung, returned
// without a code, and one with a code no command has.
std::vector<crash::Breadcrumb> MixedCrumbs() {
  using namespace breadcrumbs;
  // A row holds sequence, flags, time in microseconds, a value that none of the expected texts
  // show, thread, type, code, length and slot in the ring. The slot is one below the sequence, 8
  // for #9, which matters once facts are passed in to judge the row. Code 10 stands under type 2
  // and type 1, because the name depends on both: set-volume for one, stop-all for the other.
  // Later tests pick rows by index and take the first three, so the order must stay.
  return {
      {9, kHasCode, kTime, 0, 44, 2, 4, 4, 8},
      {8, kHasCode | kHung, kTime, 0, 45, 2, 10, 8, 7},
      {7, kHasCode | kReturned | kHung, kTime, 0, 44, 1, 10, 30, 6},
      {6, kReturned, kTime, 0, 44, 2, 0, 2, 5},
      {5, kHasCode | kReturned, kTime, 0, 44, 2, 4000, 4, 4},
  };
}

TEST(DumpTextTest, AddressesAsModulePlusOffset) {
  // A module is base, size and name, and covers the addresses from base up to, but not including,
  // base + size. The first ends before 0x400000 + 0x1000 = 0x401000, so 0x400fff is its last
  // address.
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
    // An offset is the address less the module's base, printed without padding: 0x6b8c2b35 -
    // 0x6b8c0000 gives 0x2b35. An address in no module is printed whole, padded to eight hex
    // digits.
    EXPECT_EQ(vqctl::ModuleOffset(modules, c.address), c.text);
  }
  // EXPECT_STREQ compares the characters of C strings, where EXPECT_EQ on two pointers would
  // compare addresses. A code without a name gives a fixed text, not null, so callers can print
  // the result as it is.
  EXPECT_STREQ(crash::ExceptionName(0xC0000005), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(crash::ExceptionName(0xC00000FD), "EXCEPTION_STACK_OVERFLOW");
  EXPECT_STREQ(crash::ExceptionName(0x12345678), "unknown exception");
}

TEST(DumpTextTest, BreadcrumbsSayWhatRanAndWhere) {
  const std::vector<crash::Breadcrumb> crumbs = MixedCrumbs();
  const std::vector<std::string> expected = {
      "#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 running (faulting thread)",
      "#8 2026-12-24 10:00:00.000005 UTC thread 45 type 2 code 10 set-volume length 8 running hung",
      "#7 2026-12-24 10:00:00.000005 UTC thread 44 type 1 code 10 stop-all length 30 returned hung",
      "#6 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code none length 2 returned",
      "#5 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4000 unknown length 4 returned",
  };
  // The faulting thread mark needs both a command still running and a matching thread: #7 and #9
  // are both on 44, but #7 has returned and goes unmarked. Hung is a separate flag that can follow
  // running or returned. Whether there is a code is decided by kHasCode and not by the value, so
  // #6 prints none, while 4000 is a code and prints unknown.
  EXPECT_EQ(vqctl::BreadcrumbLines(crumbs, 44), expected);
  // A hang dump has no faulting thread; the running and hung commands first.
  const std::vector<crash::Breadcrumb> active = vqctl::RunningOrHung(crumbs);
  // #6 and #5 returned without kHung and are dropped; #7 also returned but stays because it was
  // reported hung. The order of the input is kept. The lines below index the result, so a wrong
  // size has to end the test here.
  ASSERT_EQ(active.size(), 3u);
  // With 0 as the faulting thread the same #9 loses its mark, though it is still running on 44.
  EXPECT_EQ(vqctl::BreadcrumbLines({active[0]}, 0),
            std::vector<std::string>{
                "#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 running"});
  EXPECT_EQ(active[1].sequence, 8u);
  EXPECT_EQ(active[2].sequence, 7u);
}

TEST(DumpTextTest, BreadcrumbsAsJsonSayWhatTheLinesSay) {
  const std::vector<crash::Breadcrumb> crumbs = MixedCrumbs();
  // These stand in the order of MixedCrumbs() and are matched to it by index. The time is given
  // twice, as a number and as the text of the line form. A missing code is null with a null name,
  // whereas a code that no command has keeps its number and is named "unknown".
  static constexpr const char* kObjects[] = {
      R"({"kind":"breadcrumb","sequence":9,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
      R"("thread":44,"type":2,"code":4,"name":"request4","length":4,"state":"running","faulting_thread":true,)"
      R"("hung":false})",
      R"({"kind":"breadcrumb","sequence":8,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
      R"("thread":45,"type":2,"code":10,"name":"set-volume","length":8,"state":"running","faulting_thread":false,)"
      R"("hung":true})",
      R"({"kind":"breadcrumb","sequence":7,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
      R"("thread":44,"type":1,"code":10,"name":"stop-all","length":30,"state":"returned","faulting_thread":false,)"
      R"("hung":true})",
      R"({"kind":"breadcrumb","sequence":6,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
      R"("thread":44,"type":2,"code":null,"name":null,"length":2,"state":"returned","faulting_thread":false,)"
      R"("hung":false})",
      R"({"kind":"breadcrumb","sequence":5,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
      R"("thread":44,"type":2,"code":4000,"name":"unknown","length":4,"state":"returned","faulting_thread":false,)"
      R"("hung":false})",
  };
  ASSERT_EQ(crumbs.size(), std::size(kObjects));
  for (size_t i = 0; i < crumbs.size(); ++i) {
    SCOPED_TRACE(kObjects[i]);
    // Json is ordered_json, which keeps keys in the order they were added, so this comparison
    // covers the order of the keys as well as their values. With null facts the command isn't
    // judged, and no cannot_be_true key is expected.
    EXPECT_EQ(vqctl::BreadcrumbJson(crumbs[i], 44, nullptr, "breadcrumb"), Json::parse(kObjects[i]));
  }
  // In a hang dump no thread faulted.
  EXPECT_EQ(vqctl::BreadcrumbJson(crumbs[0], 0, nullptr, "command")["faulting_thread"], false);
  EXPECT_EQ(vqctl::BreadcrumbJson(crumbs[0], 0, nullptr, "command")["kind"], "command");
}

TEST(DumpTextTest, ACommandThatCannotBeTrueSaysWhy) {
  using namespace breadcrumbs;
  // The facts a command is judged by: a ring of 64 slots, a process that began 60 seconds before
  // the dump, and thread 44 as the one thread the dump holds.
  crash::DumpFacts facts;
  facts.ring = {64, 9};
  facts.processStartMicros = 1798106400ull * 1000000;
  facts.dumpMicros = facts.processStartMicros + 60000000;
  facts.threadsKnown = true;
  facts.threadIds = {44};
  // An empty slot 20 with two bits up: sequence and type.
  const crash::Breadcrumb invented = {1, 0, 0, 0, 0, 7, 0, 0, 20};
  // Every failed check adds its reason, in a fixed order, instead of stopping at the first.
  // Sequence 9 fits slot 8, so 1 would fit slot 0 and not 20. Time 0 is 1970, before the process
  // began. With no kReturned flag the command counts as running, so its thread has to be among
  // threadIds, and 0 isn't.
  EXPECT_EQ(vqctl::BreadcrumbLines({invented}, 44, &facts),
            std::vector<std::string>{
                "#1 1970-01-01 00:00:00.000000 UTC thread 0 type 7 code none length 0 running "
                "[cannot be true: sequence 1 does not belong in slot 20; unknown type 7; time before the "
                "process began; running on thread 0, which the dump does not hold]"});
  EXPECT_EQ(vqctl::BreadcrumbJson(invented, 44, &facts, "breadcrumb")["cannot_be_true"],
            Json::parse(R"(["sequence 1 does not belong in slot 20","unknown type 7",)"
                        R"("time before the process began","running on thread 0, which the dump does not hold"])"));
  // This one passes each check: sequence 9 in slot 8, type 2, 5 microseconds after the process
  // began, and running on thread 44, which is in threadIds.
  const crash::Breadcrumb fine = {9, kHasCode, facts.processStartMicros + 5, 0, 44, 2, 4, 4, 8};
  EXPECT_EQ(vqctl::BreadcrumbLines({fine}, 44, &facts),
            std::vector<std::string>{"#9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 "
                                     "running (faulting thread)"});
  // A believable command has no such key at all, not an empty list, so a reader of the JSON can
  // test for its presence.
  EXPECT_FALSE(vqctl::BreadcrumbJson(fine, 44, &facts, "breadcrumb").contains("cannot_be_true"));
}

// A crash report in both forms: each entry a line of text and a JSON object
// in the same place; headings and notes are text alone.
TEST(DumpTextTest, ReportAsTextAndAsJsonInTheSameOrder) {
  vqctl::DumpReport report;
  report.crashed = true;
  report.exceptionCode = 0xC0000005;
  report.exceptionAddress = 0x6b8c2b35;
  report.threadId = 44;
  report.modules = {{0x400000, 0x1000, "VqCoreService.exe"}, {0x6b8c0000, 0x2f5000, "AudioEngine.dll"}};
  // Paths are matched to modules by index, so both lists need the same order. The modules section
  // prints the path, while addresses use the short name.
  report.modulePaths = {"C:\\vq\\VqCoreService.exe", "C:\\vq\\AudioEngine.dll"};
  // A stack is thread, command sequence, frames and a note. The faulting thread's stack has
  // sequence 0; the other belongs to command #8 and has a note in place of frames.
  report.stacks = {{44, 0, {{0x6b8c2b35, "StandinFaultInOperation", 0x15}, {0x10, "", 0}}, ""},
                   {45, 8, {}, "the dump holds no context of that thread"}};
  report.crumbs.state = crash::DumpBreadcrumbs::kIntact;
  const std::vector<crash::Breadcrumb> crumbs = MixedCrumbs();
  report.crumbs.crumbs.assign(crumbs.begin(), crumbs.begin() + 3);
  report.crumbs.facts.ring = {64, 9};
  report.crumbs.facts.processStartMicros = kTime - 5;
  report.crumbs.facts.dumpMicros = kTime + 60000000;
  report.crumbs.facts.threadsKnown = true;
  // Both threads are needed here: #8 is still running on 45, and without 45 in the list its line
  // would gain a "cannot be true" note.
  report.crumbs.facts.threadIds = {44, 45};
  // Each command stands twice: among the running and hung ones, and among
  // the breadcrumbs.
  const std::string t9 =
      "  #9 2026-12-24 10:00:00.000005 UTC thread 44 type 2 code 4 request4 length 4 running (faulting thread)";
  const std::string t8 =
      "  #8 2026-12-24 10:00:00.000005 UTC thread 45 type 2 code 10 set-volume length 8 running hung";
  const std::string t7 =
      "  #7 2026-12-24 10:00:00.000005 UTC thread 44 type 1 code 10 stop-all length 30 returned hung";
  // The object is cut off after its kind, so that the rows below can open it as a command or as a
  // breadcrumb.
  const std::string c9 = R"("sequence":9,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
                         R"("thread":44,"type":2,"code":4,"name":"request4","length":4,"state":"running",)"
                         R"("faulting_thread":true,"hung":false})";
  const std::string c8 = R"("sequence":8,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
                         R"("thread":45,"type":2,"code":10,"name":"set-volume","length":8,"state":"running",)"
                         R"("faulting_thread":false,"hung":true})";
  const std::string c7 = R"("sequence":7,"time_us":1798106400000005,"time":"2026-12-24 10:00:00.000005 UTC",)"
                         R"("thread":44,"type":1,"code":10,"name":"stop-all","length":30,"state":"returned",)"
                         R"("faulting_thread":false,"hung":true})";
  // The 19 lines give 13 objects. JSON has numbers in decimal where the text has hex: 0x6b8c2b35
  // is 1804348213, offset 0x2b35 is 11061 and displacement 0x15 is 21. Frame #1 lies in no module,
  // so its module is null, its offset is the whole address, 16, and it has no displacement.
  const struct {
    std::string text;
    std::string json;  // empty: text alone
  } kRows[] = {
      {"exception 0xC0000005 EXCEPTION_ACCESS_VIOLATION",
       R"({"kind":"exception","code":"0xC0000005","name":"EXCEPTION_ACCESS_VIOLATION"})"},
      {"address AudioEngine.dll+0x2b35",
       R"({"kind":"address","address":1804348213,"module":"AudioEngine.dll","offset":11061,)"
       R"("place":"AudioEngine.dll+0x2b35"})"},
      {"thread 44", R"({"kind":"thread","thread":44})"},
      {"running and hung commands", ""},
      {t9, R"({"kind":"command",)" + c9},
      {t8, R"({"kind":"command",)" + c8},
      {t7, R"({"kind":"command",)" + c7},
      {"modules", ""},
      {"  0x00400000 0x00001000 C:\\vq\\VqCoreService.exe",
       R"({"kind":"module","base":4194304,"size":4096,"name":"VqCoreService.exe",)"
       R"("path":"C:\\vq\\VqCoreService.exe"})"},
      {"  0x6b8c0000 0x002f5000 C:\\vq\\AudioEngine.dll",
       R"({"kind":"module","base":1804337152,"size":3100672,"name":"AudioEngine.dll",)"
       R"("path":"C:\\vq\\AudioEngine.dll"})"},
      {"stack", ""},
      {"  #0 AudioEngine.dll+0x2b35 StandinFaultInOperation+0x15",
       R"({"kind":"frame","thread":44,"stack":"faulting","index":0,"address":1804348213,)"
       R"("module":"AudioEngine.dll","offset":11061,"place":"AudioEngine.dll+0x2b35",)"
       R"("function":"StandinFaultInOperation","displacement":21})"},
      {"  #1 0x00000010",
       R"({"kind":"frame","thread":44,"stack":"faulting","index":1,"address":16,"module":null,"offset":16,)"
       R"("place":"0x00000010","function":null})"},
      {"stack of thread 45 (command #8 hung)", ""},
      {"  (the dump holds no context of that thread)", ""},
      {"breadcrumbs (newest first)", ""},
      {t9, R"({"kind":"breadcrumb",)" + c9},
      {t8, R"({"kind":"breadcrumb",)" + c8},
      {t7, R"({"kind":"breadcrumb",)" + c7},
  };
  std::vector<std::string> text;
  std::vector<Json> json;
  for (const auto& row : kRows) {
    text.push_back(row.text);
    if (!row.json.empty()) json.push_back(Json::parse(row.json));
  }
  EXPECT_EQ(vqctl::DumpReportText(report), text);
  const std::vector<Json> objects = vqctl::DumpReportJson(report);
  // The sizes are compared first because the loop indexes both lists.
  ASSERT_EQ(objects.size(), json.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(json[i].dump());
    EXPECT_EQ(objects[i], json[i]);
  }
}

// A hang dump says so first and has no faulting thread: its commands are
// not on one; a hung command's stack names the command.
TEST(DumpTextTest, HangReportWithAndWithoutBreadcrumbs) {
  vqctl::DumpReport report;
  report.modules = {{0x400000, 0x1000, "VqCoreService.exe"}};
  report.modulePaths = {"VqCoreService.exe"};
  // The parentheses around the expected vector are needed: braces don't shield commas from the
  // preprocessor, which would split the list into several macro arguments.
  EXPECT_EQ(vqctl::DumpReportText(report),
            (std::vector<std::string>{"no exception: a dump of the running service (a hang dump)",
                                      "running and hung commands", "  (none)", "modules",
                                      "  0x00400000 0x00001000 VqCoreService.exe", "breadcrumbs (newest first)",
                                      "  (none in this dump)"}));
  const std::vector<Json> objects = vqctl::DumpReportJson(report);
  // The "(none)" notes are text alone, so seven lines leave two objects, the hang and the module.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], Json::parse(R"({"kind":"hang"})"));
  EXPECT_EQ(objects[1]["kind"], "module");

  // With a hung command and its thread's stack.
  report.crumbs.state = crash::DumpBreadcrumbs::kIntact;
  report.crumbs.crumbs = {MixedCrumbs()[1]};
  report.threadId = 45;  // not a faulting thread without an exception
  report.stacks = {{45, 8, {{0x400010, "PlaybackDispatch", 0}}, ""}};
  const std::vector<std::string> text = vqctl::DumpReportText(report);
  // Headings count too: the hang line, commands and #8, modules and one module, the stack heading
  // and its frame, breadcrumbs and #8 again.
  ASSERT_EQ(text.size(), 9u);
  EXPECT_EQ(text[2],
            "  #8 2026-12-24 10:00:00.000005 UTC thread 45 type 2 code 10 set-volume length 8 running hung");
  EXPECT_EQ(text[5], "stack of thread 45 (command #8 hung)");
  EXPECT_EQ(text[6], "  #0 VqCoreService.exe+0x10 PlaybackDispatch+0x0");
  const std::vector<Json> hung = vqctl::DumpReportJson(report);
  ASSERT_EQ(hung.size(), 5u);
  EXPECT_EQ(hung[1]["kind"], "command");
  // threadId is 45 and #8 runs on 45, yet it isn't marked, because the report has no exception.
  EXPECT_EQ(hung[1]["faulting_thread"], false);
  // A hung command's frame says "hung" where a crash says "faulting", and adds the command's
  // sequence, 8, to tie it to the command object. The address is 0x400000 + 0x10 = 4194320, and a
  // displacement of 0 is still written.
  EXPECT_EQ(hung[3],
            Json::parse(R"({"kind":"frame","thread":45,"stack":"hung","command":8,"index":0,)"
                        R"("address":4194320,"module":"VqCoreService.exe","offset":16,)"
                        R"("place":"VqCoreService.exe+0x10","function":"PlaybackDispatch","displacement":0})"));
  EXPECT_EQ(hung[4]["kind"], "breadcrumb");
}

}  // namespace
