// The link capture end to end: a session with capture on leaves a capture
// that `vqctl decode` reads back message by message; `vqctl replay` of it
// against a new service finds no difference, and finds the one the engine
// makes when its result for the playback command changes. With capture off
// no capture is written.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture_format.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Captures(const std::string& dir) { return vqtest::FileNames(dir, "capture-*.vqcap"); }

std::vector<std::string> Lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A service in its own deployment, and vqctl beside it.
struct Session {
  explicit Session(const std::string& tag) : d(tag) {}
  vqtest::RunResult Vqctl(const std::vector<std::string>& args) {
    auto result = vqtest::Run(d.Path("vqctl.exe"), args, d.Environment(), 60s);
    return result ? *result : vqtest::RunResult{0xFFFFFFFFu, "vqctl did not finish"};
  }
  void Start() {
    ASSERT_TRUE(service.Start(d.Path("VqCoreService.exe"), {}, d.Environment()));
    ASSERT_NE(vqtest::WaitForServiceWindow(service.Pid(), 20s), nullptr);
  }
  bool Journaled(const std::string& component, const std::string& start) {
    for (const std::string& line : d.Journal(component))
      if (line.compare(0, start.size(), start) == 0) return true;
    return false;
  }
  vqtest::Deployment d;
  vqtest::ChildProcess service;
};

// alive, a playback command, an engine event, shutdown.
void RunSession(Session& s) {
  ASSERT_EQ(s.Vqctl({"alive"}).exitCode, 0u);
  const vqtest::RunResult volume = s.Vqctl({"play", "set-volume", "0.5"});
  ASSERT_EQ(volume.exitCode, 0u) << volume.output;
  s.d.Command("AudioEngine", "fire 5 7");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return s.Journaled("AudioEngine", "fired 5 7"); }, 20s));
  ASSERT_EQ(s.Vqctl({"shutdown"}).exitCode, 0u);
  ASSERT_EQ(s.service.Wait(30s), std::optional<DWORD>(0u)) << s.service.Output();
}

// The session with capture on; the one capture it left, or "" (with a failure).
std::string CapturedSession(Session& s) {
  s.d.WriteConfig("[Capture]\nenabled=true\n");
  s.Start();
  RunSession(s);
  const std::vector<std::string> files = Captures(s.d.logDir);
  EXPECT_EQ(files.size(), 1u);
  return files.size() == 1 ? s.d.logDir + "\\" + files[0] : std::string();
}

TEST(CaptureTest, DecodesTheSessionAndReplaysIt) {
  Session recorded("vqctl-capture");
  const std::string file = CapturedSession(recorded);
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(Contains(file, "-" + std::to_string(recorded.service.Pid()) + "-000001.vqcap")) << file;

  const vqtest::RunResult decoded = recorded.Vqctl({"decode", file});
  EXPECT_EQ(decoded.exitCode, 0u) << decoded.output;
  const std::vector<std::string> lines = Lines(decoded.output);
  SCOPED_TRACE(decoded.output);
  const auto line = [&](const std::string& a, const std::string& b) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return Contains(l, a) && Contains(l, b); });
  };
  EXPECT_EQ(line(" in type=3 alive | reply status=1", " us"), 1);
  EXPECT_EQ(line(" in type=2 code=10 set-volume volume=0.5 | reply result=0x00000000", " us"), 1);
  EXPECT_EQ(line(" out type=2 code=6 event6 value=7", ""), 1);
  EXPECT_EQ(line(" out type=2 code=21 ", ""), 1);  // the service's first message
  EXPECT_EQ(line(" in type=4 shutdown | reply status=1", ""), 1);

  const vqtest::RunResult json = recorded.Vqctl({"decode", file, "--json"});
  EXPECT_EQ(json.exitCode, 0u);
  const std::vector<std::string> objects = Lines(json.output);
  EXPECT_EQ(objects.size(), lines.size());
  for (const std::string& object : objects) EXPECT_EQ(object.front(), '{') << object;
  EXPECT_EQ(std::count_if(objects.begin(), objects.end(),
                          [](const std::string& o) {
                            return Contains(o, "\"direction\":\"in\"") && Contains(o, "\"name\":\"set-volume\"") &&
                                   Contains(o, "\"fields\":{\"result\":\"0x00000000\"}");
                          }),
            1);

  // The same session against a new service: every reply as recorded.
  Session again("vqctl-replay-same");
  again.Start();
  const vqtest::RunResult same = again.Vqctl({"replay", file});
  EXPECT_EQ(same.exitCode, 0u) << same.output;
  EXPECT_TRUE(Contains(same.output, "replayed 3 messages, 0 replies differ")) << same.output;
  EXPECT_EQ(again.service.Wait(30s), std::optional<DWORD>(0u));  // the replayed shutdown

  // An engine whose result for the playback command has changed.
  Session changed("vqctl-replay-changed");
  changed.d.Command("AudioEngine", "result Request10 5");
  changed.Start();
  const vqtest::RunResult differs = changed.Vqctl({"replay", file, "--pace"});
  EXPECT_EQ(differs.exitCode, 1u) << differs.output;
  EXPECT_TRUE(Contains(differs.output, "set-volume volume=0.5")) << differs.output;
  EXPECT_TRUE(Contains(differs.output, "recorded result=0x00000000, now result=0x00000005")) << differs.output;
  EXPECT_TRUE(Contains(differs.output, "replayed 3 messages, 1 replies differ")) << differs.output;
  EXPECT_EQ(changed.service.Wait(30s), std::optional<DWORD>(0u));
}

TEST(CaptureTest, WritesNothingWhenOff) {
  static const struct {
    const char* name;
    const char* ini;
  } kCases[] = {{"no setting", ""}, {"enabled=false", "[Capture]\nenabled=false\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session s(std::string("vqctl-capture-off"));
    s.d.WriteConfig(c.ini);
    s.Start();
    RunSession(s);
    EXPECT_EQ(Captures(s.d.logDir), std::vector<std::string>{});
  }
}

// A capture cut short inside its last message record (before the closing
// record): the records before the cut are printed, then the error.
TEST(CaptureTest, DecodeStopsAtADamagedRecord) {
  Session s("vqctl-capture-cut");
  const std::string file = CapturedSession(s);
  ASSERT_FALSE(file.empty());
  const vqtest::RunResult whole = s.Vqctl({"decode", file});
  ASSERT_EQ(whole.exitCode, 0u);
  const size_t records = Lines(whole.output).size();

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
  HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SetFilePointer(handle, static_cast<LONG>(data.nFileSizeLow - capture::kClosingSize - 3), nullptr, FILE_BEGIN);
  SetEndOfFile(handle);
  CloseHandle(handle);

  const vqtest::RunResult cut = s.Vqctl({"decode", file});
  EXPECT_EQ(cut.exitCode, 1u);
  const std::vector<std::string> lines = Lines(cut.output);
  ASSERT_EQ(lines.size(), records) << cut.output;  // records - 1 decoded, then the error
  EXPECT_TRUE(Contains(lines.back(), "record " + std::to_string(records) + " at offset")) << cut.output;
  EXPECT_TRUE(Contains(lines.back(), "truncated")) << cut.output;
}

// A service killed while it captures leaves a file without its closing
// record: every record decodes, and decode says the session ended abruptly.
// One that shut down says nothing of the kind.
TEST(CaptureTest, DecodeSaysWhenTheSessionEndedAbruptly) {
  Session s("vqctl-capture-killed");
  s.d.WriteConfig("[Capture]\nenabled=true\n");
  s.Start();
  ASSERT_EQ(s.Vqctl({"alive"}).exitCode, 0u);
  ASSERT_EQ(s.Vqctl({"play", "set-volume", "0.5"}).exitCode, 0u);
  s.service.Kill();
  ASSERT_TRUE(s.service.Wait(30s).has_value());
  const std::vector<std::string> files = Captures(s.d.logDir);
  ASSERT_EQ(files.size(), 1u);

  const vqtest::RunResult decoded = s.Vqctl({"decode", s.d.logDir + "\\" + files[0]});
  EXPECT_EQ(decoded.exitCode, 0u) << decoded.output;
  const std::vector<std::string> lines = Lines(decoded.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return Contains(l, " in type=2 code=10 set-volume volume=0.5 | reply result=0x00000000");
                          }),
            1)
      << decoded.output;
  EXPECT_TRUE(Contains(lines.back(), "no closing record: the capture ended abruptly")) << decoded.output;

  Session ended("vqctl-capture-ended");
  const std::string file = CapturedSession(ended);
  ASSERT_FALSE(file.empty());
  const vqtest::RunResult whole = ended.Vqctl({"decode", file});
  EXPECT_EQ(whole.exitCode, 0u);
  EXPECT_FALSE(Contains(whole.output, "abruptly")) << whole.output;
}

// Files of 64 KiB, about seven item commands each: the service starts new
// files as they fill and keeps the newest two, each a whole capture.
TEST(CaptureTest, KeepsTheNewestTwoFilesOfTheirBound) {
  Session s("vqctl-capture-rotation");
  s.d.WriteConfig("[Capture]\nenabled=true\nmax_file_kb=64\n");
  s.Start();
  for (int i = 0; i < 30; ++i) {
    const vqtest::RunResult item = s.Vqctl({"play", "item", "--tag", std::to_string(i)});
    ASSERT_EQ(item.exitCode, 0u) << item.output;
  }
  ASSERT_EQ(s.Vqctl({"shutdown"}).exitCode, 0u);
  ASSERT_EQ(s.service.Wait(30s), std::optional<DWORD>(0u));

  const std::vector<std::string> files = Captures(s.d.logDir);
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  std::vector<std::string> tags;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Contains(name, "-" + std::to_string(s.service.Pid()))) << name;
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA((s.d.logDir + "\\" + name).c_str(), GetFileExInfoStandard, &data));
    EXPECT_LE(data.nFileSizeLow, 64u * 1024u);
    const vqtest::RunResult decoded = s.Vqctl({"decode", s.d.logDir + "\\" + name});
    EXPECT_EQ(decoded.exitCode, 0u) << decoded.output;
    for (const std::string& line : Lines(decoded.output)) {
      const size_t at = line.find(" in type=2 code=3 ");
      if (at != std::string::npos) tags.push_back(line.substr(line.find("tag=", at)));
    }
  }
  // The newest items survive, the oldest are gone with the first files.
  EXPECT_GE(tags.size(), 7u);
  EXPECT_LT(tags.size(), 30u);
  EXPECT_EQ(std::count_if(tags.begin(), tags.end(),
                          [](const std::string& t) { return t.compare(0, 6, "tag=29") == 0; }),
            1);
  EXPECT_EQ(std::count_if(tags.begin(), tags.end(),
                          [](const std::string& t) { return t.compare(0, 6, "tag=0 ") == 0; }),
            0);
}

}  // namespace
