// vqctl's command lines as a user types them: every command's bad
// arguments give exit code 2 and one message in one style, and send nothing;
// good ones pass; -h gives the command's usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_group.h"
#include "options.h"
#include "tests/vqctl/scripted_link.h"

namespace {

using Words = std::vector<std::string>;

// What one command line led to. The exit code starts at -1 and stays there if the first word names
// neither a command nor a group, so a misspelt test row fails instead of passing by chance.
struct Outcome {
  int exitCode = -1;
  int sent = 0;
  std::string out, err;
};

// Parses and, for a group, runs the words after "vqctl" as main does,
// against a scripted link that answers with no reply.
Outcome RunVqctl(const Words& words) {
  Outcome outcome;
  // The first word selects the command and the rest are its arguments, so words must hold at least
  // one entry.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // A new link for each call, so SendCount() starts afresh and one row's messages can't be counted
  // in the next.
  ScriptedLink link;
  vqctl::Connection& connection = link.connection;
  // Each capture must be ended by its GetCaptured call before another starts, as gtest aborts on a
  // second capturer of the same stream. A return added between here and those calls would break
  // the next run.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (const vqctl::CommandDesc* desc = vqctl::FindCommand(vqctl::ControlCommands(), "", words[0])) {
    vqctl::ParsedArgs parsed;
    outcome.exitCode = vqctl::kExitOk;
    // A command from ControlCommands() is parsed here but not carried out, so its sent count is 0
    // even for a good line. The exit code is set to kExitOk beforehand, and the parser gets a
    // pointer to it to report a refusal.
    vqctl::ParseCommandArgs(*desc, rest, &parsed, &outcome.exitCode);
  } else if (const vqctl::CommandGroup* group = vqctl::FindGroup(words[0])) {
    // A group is run in full, sending included. That makes the sent count a real check for play
    // and download.
    outcome.exitCode = group->run(rest, connection);
  }
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.sent = static_cast<int>(link.center.channel.SendCount());
  return outcome;
}

TEST(VqctlOptionsTest, BadArgumentsAreRefusedWithTheReason) {
  // Several rows sit just outside a limit. 4294967298 is 2^32 + 2 and would turn into the valid
  // level 2 if it were cut to 32 bits before the range check; 4294967296 would likewise become
  // type 0. 1e99 fits a double but not a float, and is refused along with inf. --length is signed,
  // so 0xFFFFFFFF is read as 4294967295, over the maximum, and not as -1. The image limit,
  // 16777208, is 8 below the 16777216 bytes that HEX allows.
  static const struct {
    Words words;
    const char* message;  // the first line on stderr
  } kCases[] = {
      {{"alive", "now"}, "vqctl alive: unexpected argument \"now\""},
      {{"shutdown", "--force"}, "vqctl shutdown: unknown option --force"},
      {{"set-log-level"}, "vqctl set-log-level: LEVEL is required"},
      {{"set-log-level", "99"}, "vqctl set-log-level: LEVEL takes a number from 0 to 5, not \"99\""},
      {{"set-log-level", "6"}, "vqctl set-log-level: LEVEL takes a number from 0 to 5, not \"6\""},
      {{"set-log-level", "-1"}, "vqctl set-log-level: LEVEL takes a number from 0 to 5, not \"-1\""},
      {{"set-log-level", "4294967298"}, "LEVEL takes a number from 0 to 5, not \"4294967298\""},
      {{"set-log-level", "3", "--pid"}, "vqctl set-log-level: --pid needs a value (P)"},
      {{"set-log-level", "3", "--pid", "0"}, "--pid takes a number from 1 to 4294967295, not \"0\""},
      {{"set-log-level", "3", "4"}, "vqctl set-log-level: unexpected argument \"4\""},
      {{"send"}, "vqctl send: TYPE is required"},
      {{"send", "x"}, "vqctl send: TYPE takes a number from 0 to 4294967295, not \"x\""},
      {{"send", "4294967296"}, "TYPE takes a number from 0 to 4294967295, not \"4294967296\""},
      {{"send", "2", "0g"}, "vqctl send: HEX takes hex bytes, at most 16777216, not \"0g\""},
      {{"listen", "--answer", "maybe"},
       "vqctl listen: --answer takes one of 1, 0, empty, none, hang, not \"maybe\""},
      {{"listen", "--count", "0"}, "vqctl listen: --count takes a number from 1 to 4294967295, not \"0\""},
      {{"listen", "--seconds", "1", "--seconds", "2"}, "vqctl listen: --seconds is given twice"},
      {{"play"}, "vqctl play: a command is required (cmd, set-volume, item, media-info, data)"},
      {{"play", "bogus"}, "vqctl play: unknown command \"bogus\" (one of cmd, set-volume, item, media-info, data)"},
      {{"play", "item", "--image-bytes", "1000000000"},
       "vqctl play item: --image-bytes takes a number from 0 to 16777208, not \"1000000000\""},
      {{"play", "item", "--image-bytes", "4294967295"},
       "vqctl play item: --image-bytes takes a number from 0 to 16777208, not \"4294967295\""},
      {{"play", "item", "--fill", "300"}, "vqctl play item: --fill takes a number from 0 to 255, not \"300\""},
      {{"play", "item", "--size", "1"}, "vqctl play item: unknown option --size"},
      {{"play", "set-volume"}, "vqctl play set-volume: F is required"},
      {{"play", "set-volume", "loud"}, "vqctl play set-volume: F takes a finite number, not \"loud\""},
      {{"play", "set-volume", "inf"}, "vqctl play set-volume: F takes a finite number, not \"inf\""},
      {{"play", "set-volume", "1e99"}, "vqctl play set-volume: F takes a finite number, not \"1e99\""},
      {{"play", "cmd"}, "vqctl play cmd: CODE is required"},
      {{"play", "cmd", "6", "--u32"}, "vqctl play cmd: --u32 needs a value (N)"},
      {{"play", "cmd", "6", "--byte", "256"}, "vqctl play cmd: --byte takes a number from 0 to 255, not \"256\""},
      {{"play", "cmd", "6", "--hex", "zz"}, "vqctl play cmd: --hex takes hex bytes, at most 16777216, not \"zz\""},
      {{"play", "data", "5"}, "vqctl play data: HEX is required"},
      {{"play", "data", "5", "61", "--length", "0xFFFFFFFF"},
       "vqctl play data: --length takes a number from -2147483648 to 2147483647, not \"0xFFFFFFFF\""},
      {{"download"}, "vqctl download: a command is required (start, stop, delete, info, stop-all"},
      {{"download", "start"}, "vqctl download start: --sign F,S is required"},
      {{"download", "start", "--sign", "x"},
       "vqctl download start: --sign takes two numbers FIRST,SECOND from 0 to 4294967295, not \"x\""},
      {{"download", "start", "--sign", "1,4294967296"}, "--sign takes two numbers FIRST,SECOND"},
      {{"download", "start", "--sign", "1,2", "--flag", "2"},
       "vqctl download start: --flag takes a number from 0 to 1, not \"2\""},
      {{"download", "start", "--sign", "1,2", "--colour", "red"}, "vqctl download start: unknown option --colour"},
      {{"download", "info", "--sign"}, "vqctl download info: --sign needs a value (F,S)"},
      {{"download", "set-window", "--window", "-1"},
       "vqctl download set-window: --window takes a number from 0 to 4294967295, not \"-1\""},
      {{"download", "bogus"}, "vqctl download: unknown command \"bogus\""},
  };
  for (const auto& c : kCases) {
    // The trace names the row's words in a failure, as the rows all share the same checks.
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Outcome outcome = RunVqctl(c.words);
    EXPECT_EQ(outcome.exitCode, vqctl::kExitUsage);
    // For play and download this shows that the arguments are checked before anything goes out.
    EXPECT_EQ(outcome.sent, 0);
    // Looks for a part of the text, so a row may leave out the "vqctl ..." opening or the end of a
    // long list. The next check covers the opening for every row.
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // One style: the reason on the first line, then how to get help.
    EXPECT_EQ(outcome.err.compare(0, 6, "vqctl "), 0) << outcome.err;
    EXPECT_NE(outcome.err.find("(vqctl --help lists every command)"), std::string::npos) << outcome.err;
  }
}

TEST(VqctlOptionsTest, GoodArgumentsAndHelp) {
  // These rows take values at the very ends of their ranges, which must still pass: level 0 and 5,
  // 16777208 image bytes, fill 255, length -2147483648 and a count of 4294967295. Numbers may be
  // written in hex, and hex bytes may have spaces between them.
  static const struct {
    Words words;
    // 1 for the play and download rows that run, 0 for commands that are only parsed and for help,
    // which ends the command before it sends.
    int sent;
    const char* out;  // a part of stdout
  } kCases[] = {
      {{"set-log-level", "5", "--pid", "0x10"}, 0, ""},
      {{"set-log-level", "0"}, 0, ""},
      {{"listen", "--answer", "hang", "--count", "4294967295"}, 0, ""},
      {{"send", "2", "06000000", "05 00 00 00", "--no-reply"}, 0, ""},
      {{"play", "item", "--image-bytes", "16777208", "--fill", "255"}, 1, ""},
      {{"play", "data", "5", "61", "--length", "-2147483648"}, 1, ""},
      {{"download", "stop", "--sign", "0xFFFFFFFF,0"}, 1, ""},
      {{"alive", "-h"}, 0, "usage: vqctl alive [--timeout MS] [--code-page N] [--json]\n"},
      {{"play", "item", "--help"},
       0,
       "usage: vqctl play item [--tag N] [--image-bytes N] [--fill BYTE] [--timeout MS]"},
      {{"download", "-h"}, 0, "download start --sign F,S [--text1 T]"},
      {{"set-log-level", "--help"}, 0, "usage: vqctl set-log-level LEVEL [--pid P] [--json]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Outcome outcome = RunVqctl(c.words);
    // Asking for help counts as success, so -h and --help give kExitOk like any good command.
    EXPECT_EQ(outcome.exitCode, vqctl::kExitOk) << outcome.err;
    EXPECT_EQ(outcome.sent, c.sent);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
  }
}

TEST(VqctlOptionsTest, RepeatedFieldsKeepTheirOrder) {
  // A command with one operand and two options that may be repeated. The last true in an option
  // allows that: --count in the next test lacks it and is refused the second time. For text the
  // two numbers limit the length in bytes, here 0 to 3.
  static const vqctl::CommandDesc kDesc = {
      "test",
      "",
      {{"CODE", vqctl::ValueKind::kNumber, "N"}},
      {{"--u32", vqctl::ValueKind::kNumber, "N", 0, vqctl::kUInt32Max, false, true},
       {"--str", vqctl::ValueKind::kText, "T", 0, 3, false, true}}};
  vqctl::ParsedArgs parsed;
  std::string error;
  // The operand 7 stands between options on purpose of the check below: operands and options may
  // be mixed freely. Parsing has to succeed before the values are read, hence ASSERT.
  ASSERT_EQ(vqctl::ParseArgs(kDesc, {"--u32", "1", "7", "--str", "abc", "--u32", "2"}, &parsed, &error),
            vqctl::ParseOutcome::kOk)
      << error;
  std::vector<std::string> order;
  for (const vqctl::Value& v : parsed.Values()) order.push_back(std::string(v.desc->name) + "=" + v.text);
  // Values() lists operands and options together in the order they were typed, not grouped by
  // name, so the first --u32 stays ahead of CODE and the second comes last.
  EXPECT_EQ(order, (Words{"--u32=1", "CODE=7", "--str=abc", "--u32=2"}));
  // Asking by name gives a single value even for a repeated option; code that needs each of them
  // has to go through Values().
  EXPECT_EQ(parsed.Number("--u32", 0), 2);  // the last one given
  vqctl::ParsedArgs tooLong;
  // "abcd" is 4 bytes, one over the limit of --str.
  EXPECT_EQ(vqctl::ParseArgs(kDesc, {"7", "--str", "abcd"}, &tooLong, &error), vqctl::ParseOutcome::kError);
  EXPECT_EQ(error, "--str takes a text of at most 3 bytes, not \"abcd\"");
}

// What a person at a terminal types: "--opt=value" as well as "--opt value",
// "--" before values that look like options, the shared options, and a
// near name offered for a mistyped one.
TEST(VqctlOptionsTest, TerminalConventions) {
  // NAME may be left out or given more than once, as the rows with no name and with two names
  // show. --json, --code-page and --timeout aren't declared here, yet are accepted: a command
  // takes the shared options unless it says otherwise.
  static const vqctl::CommandDesc kDesc = {
      "test",
      "",
      {{"NAME", vqctl::ValueKind::kText, "T", 0, 64, false, true, true}},
      {{"--count", vqctl::ValueKind::kNumber, "N", 0, 99}, {"--flag", vqctl::ValueKind::kSwitch, ""}}};
  // Only the first "--" is a separator. After it each word is a plain value, so "-h" doesn't ask
  // for help and a second "--" becomes a NAME. A refused option is matched against the shared
  // names too, which is how --timout finds --timeout; --colour has no near name and gets no offer.
  static const struct {
    Words args;
    const char* parsed;  // every value as NAME=TEXT, or null when refused
    const char* error;   // the reason when refused
  } kCases[] = {
      {{"--count=5"}, "--count=5", ""},
      {{"--count", "5"}, "--count=5", ""},
      {{"--count=0x10", "a"}, "--count=0x10 NAME=a", ""},
      {{"--", "--count", "-h"}, "NAME=--count NAME=-h", ""},
      {{"a", "--", "--"}, "NAME=a NAME=--", ""},
      {{"--json", "--code-page=936", "--timeout", "250"}, "--json= --code-page=936 --timeout=250", ""},
      {{"--count="}, nullptr, "--count takes a number from 0 to 99, not \"\""},
      {{"--count=100"}, nullptr, "--count takes a number from 0 to 99, not \"100\""},
      {{"--flag=1"}, nullptr, "--flag takes no value"},
      {{"--cuont", "1"}, nullptr, "unknown option --cuont (did you mean --count?)"},
      {{"--timout=10"}, nullptr, "unknown option --timout (did you mean --timeout?)"},
      {{"--colour=red"}, nullptr, "unknown option --colour"},
      {{"--count=1", "--count=2"}, nullptr, "--count is given twice"},
      {{"--timeout=600001"}, nullptr, "--timeout takes a number from 0 to 600000, not \"600001\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    vqctl::ParsedArgs parsed;
    std::string error;
    const vqctl::ParseOutcome outcome = vqctl::ParseArgs(kDesc, c.args, &parsed, &error);
    // A refused row compares the whole reason, not a part of it, and skips the values, since there
    // is no good parse to read.
    if (!c.parsed) {
      EXPECT_EQ(outcome, vqctl::ParseOutcome::kError);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_EQ(outcome, vqctl::ParseOutcome::kOk) << error;
    std::string values;
    // Joins the values in typed order. The text is kept as it was written, so 0x10 isn't turned
    // into 16, and a switch shows its name and "=" alone.
    for (const vqctl::Value& v : parsed.Values())
      values += (values.empty() ? "" : " ") + std::string(v.desc->name) + "=" +
                (v.desc->kind == vqctl::ValueKind::kSwitch ? "" : v.text);
    EXPECT_EQ(values, c.parsed);
  }
  // A command that takes no shared option refuses them as unknown.
  const vqctl::CommandDesc offline = {"test", "", {}, {}, 0};
  vqctl::ParsedArgs parsed;
  std::string error;
  EXPECT_EQ(vqctl::ParseArgs(offline, {"--json"}, &parsed, &error), vqctl::ParseOutcome::kError);
  EXPECT_EQ(error, "unknown option --json");
}

TEST(VqctlOptionsTest, AliasesOfTheFirstWords) {
  // The aliases count only as the first word: -V there becomes --version, but after alive it is
  // left for that command to judge. help moves the following words up and puts -h at the end, so
  // "help play item" becomes "play item -h". A lone help has no command to move up and stays.
  static const struct {
    Words words;
    Words resolved;
  } kCases[] = {
      {{"-V"}, {"--version"}},
      {{"help", "play", "item"}, {"play", "item", "-h"}},
      {{"help", "alive"}, {"alive", "-h"}},
      {{"help"}, {"help"}},
      {{"alive", "-V"}, {"alive", "-V"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::string command = c.words[0];
    Words args(c.words.begin() + 1, c.words.end());
    // Both arguments are changed in place, because an alias can replace the command with a word
    // taken from the arguments.
    vqctl::ResolveAliases(&command, &args);
    // The command goes back in front so that one comparison covers it and its arguments.
    args.insert(args.begin(), command);
    EXPECT_EQ(args, c.resolved);
  }
}

// One kind of failure, one exit code, in every command: usage errors 2 (with
// the near name where there is one), a file that cannot be read 1.
TEST(VqctlOptionsTest, TheSameExitCodeForTheSameFailure) {
  // The file rows need a working directory without no-such-file.vqcap, as they pass the parser and
  // fail on opening. The last row is refused earlier, at --timeout, which decode doesn't take, so
  // it gives the usage code and not the file one.
  static const struct {
    Words words;
    int exitCode;
    const char* err;  // a part of stderr
  } kCases[] = {
      {{"play", "itme"}, vqctl::kExitUsage, "unknown command \"itme\" (did you mean item? one of"},
      {{"download", "stopall"}, vqctl::kExitUsage, "(did you mean stop-all? one of"},
      {{"alive", "--jsno"}, vqctl::kExitUsage, "unknown option --jsno (did you mean --json?)"},
      {{"play", "media-info", "--code-page"}, vqctl::kExitUsage, "--code-page needs a value (N)"},
      {{"decode", "no-such-file.vqcap"}, vqctl::kExitFailed, "vqctl decode: no-such-file.vqcap: cannot open"},
      {{"replay", "no-such-file.vqcap"}, vqctl::kExitFailed, "vqctl replay: no-such-file.vqcap: cannot open"},
      {{"decode", "--timeout=5", "x"}, vqctl::kExitUsage, "unknown option --timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Outcome outcome = RunVqctl(c.words);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    // Neither kind of failure may send anything, whichever exit code it gives.
    EXPECT_EQ(outcome.sent, 0);
  }
}

}  // namespace
