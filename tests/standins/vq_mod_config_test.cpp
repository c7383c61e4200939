// VqModConfig through its real exports: values read from the INI file, the
// caller's preset kept for absent or unparsable values, changes seen at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "standin_test_env.h"
#include "vq/vqmodconfig.h"

namespace {

using standintest::SetVariable;

// Gives a test its own empty configuration folder and names it in VQ_CONFIG_DIR, so the manager
// reads the config.ini that Write puts there and not one left by another test.
class VqModConfigTest : public testing::Test {
 protected:
  // Runs before each test, and again by hand for each row of the table tests. A new folder per row
  // means that a row without a file really has none, whatever the row before it wrote.
  void SetUp() override {
    configDir_ = vqtest::MakeTempDirectory("vqmodconfig");
    SetVariable("VQ_CONFIG_DIR", configDir_);
  }
  void Write(const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the manager is asked. Binary mode keeps "\n" and "\r\n" as spelled in the table, and trunc
    // drops the text of an earlier Write.
    std::ofstream(configDir_ + "\\config.ini", std::ios::binary | std::ios::trunc) << text;
  }
  std::string configDir_;
};

// A null text makes the loops skip Write, so no file is created; an empty string would create an
// empty file instead.
constexpr const char* kNoFile = nullptr;

// Wherever a value is found, the preset is its opposite: "enabled=true" starts from 0 and must end
// at 1, so a call that returns true without writing fails. "enabled=2" starts from 0, so treating
// any nonzero number as true would show.
TEST_F(VqModConfigTest, GetConfigBoolReadsBooleansAndKeepsThePresetOtherwise) {
  static const struct {
    const char* name;
    const char* ini;  // kNoFile: no config.ini at all
    uint8_t preset;
    bool found;
    uint8_t after;
  } kCases[] = {
      {"no file", kNoFile, 1, false, 1},
      {"no section", "[other]\nenabled=false\n", 1, false, 1},
      {"no key", "[ErrorReportNew]\nother=false\n", 1, false, 1},
      {"true", "[ErrorReportNew]\nenabled=true\n", 0, true, 1},
      {"TRUE", "[ErrorReportNew]\nenabled=TRUE\n", 0, true, 1},
      {"1", "[ErrorReportNew]\nenabled=1\n", 0, true, 1},
      {"false", "[ErrorReportNew]\nenabled=false\n", 1, true, 0},
      {"False with CRLF", "[ErrorReportNew]\r\nenabled=False\r\n", 1, true, 0},
      {"0", "[ErrorReportNew]\nenabled=0\n", 1, true, 0},
      {"spaces around", "  [ ErrorReportNew ]  \n  enabled =  false  \n", 1, true, 0},
      {"names in other case", "[errorreportnew]\nENABLED=false\n", 1, true, 0},
      {"UTF-8 mark", "\xEF\xBB\xBF[ErrorReportNew]\nenabled=false\n", 1, true, 0},
      {"unparsable yes", "[ErrorReportNew]\nenabled=yes\n", 1, false, 1},
      {"unparsable 2", "[ErrorReportNew]\nenabled=2\n", 0, false, 0},
      {"empty value", "[ErrorReportNew]\nenabled=\n", 1, false, 1},
      {"commented out", "[ErrorReportNew]\n;enabled=false\n#enabled=false\n", 1, false, 1},
      {"key of a later section", "[ErrorReportNew]\n[config]\nenabled=false\n", 1, false, 1},
      {"first key wins", "[ErrorReportNew]\nenabled=false\nenabled=true\n", 1, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the folder made for the previous row; the test itself begins only once, so gtest
    // would not do this between rows.
    SetUp();
    if (c.ini) Write(c.ini);
    uint8_t value = c.preset;
    EXPECT_EQ(AfxGetConfigManager()->GetConfigBool("ErrorReportNew", "enabled", &value), c.found);
    EXPECT_EQ(value, c.after);
  }
}

// A key with nothing after the equals sign counts as found here and empties the string, whereas
// the boolean read rejects it and keeps the preset. Only the first equals sign separates:
// "version=a=b" gives "a=b". Spaces around the value go, those inside it stay.
TEST_F(VqModConfigTest, GetConfigStringFillsOnlyWhenPresent) {
  static const struct {
    const char* name;
    const char* ini;
    bool found;
    std::string after;
  } kCases[] = {
      {"value", "[config]\nversion=8.1.2\n", true, "8.1.2"},
      {"inner spaces kept", "[config]\nversion = 8.1 beta 2 \n", true, "8.1 beta 2"},
      {"equals sign in value", "[config]\nversion=a=b\n", true, "a=b"},
      {"empty value", "[config]\nversion=\n", true, ""},
      {"absent", "[config]\nother=1\n", false, "preset"},
      {"no file", kNoFile, false, "preset"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.ini) Write(c.ini);
    // No row's file contains this text, so finding it afterwards proves that the call left the
    // string alone.
    std::string value = "preset";
    EXPECT_EQ(AfxGetConfigManager()->GetConfigString("config", "version", value), c.found);
    EXPECT_EQ(value, c.after);
  }
}

// Both texts have the same length and are written moments apart, so a cached copy refreshed only
// on a change of size would still answer "1".
TEST_F(VqModConfigTest, EveryCallReadsTheFileAgain) {
  Write("[config]\nversion=1\n");
  std::string value;
  AfxGetConfigManager()->GetConfigString("config", "version", value);
  EXPECT_EQ(value, "1");
  Write("[config]\nversion=2\n");
  AfxGetConfigManager()->GetConfigString("config", "version", value);
  EXPECT_EQ(value, "2");
}

TEST(VqModConfig, OneLiveManagerWhoseReservedSlotsDoNothing) {
  IConfigManager* manager = AfxGetConfigManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(AfxGetConfigManager(), manager);
  using Slot = bool (IConfigManager::*)();
  // Number 4 is absent because that slot holds GetConfigString; the list covers the rest of 0 to
  // 27, and GetConfigBool follows at 28.
  static const Slot kReserved[] = {
      &IConfigManager::Reserved0,  &IConfigManager::Reserved1,  &IConfigManager::Reserved2,
      &IConfigManager::Reserved3,  &IConfigManager::Reserved5,  &IConfigManager::Reserved6,
      &IConfigManager::Reserved7,  &IConfigManager::Reserved8,  &IConfigManager::Reserved9,
      &IConfigManager::Reserved10, &IConfigManager::Reserved11, &IConfigManager::Reserved12,
      &IConfigManager::Reserved13, &IConfigManager::Reserved14, &IConfigManager::Reserved15,
      &IConfigManager::Reserved16, &IConfigManager::Reserved17, &IConfigManager::Reserved18,
      &IConfigManager::Reserved19, &IConfigManager::Reserved20, &IConfigManager::Reserved21,
      &IConfigManager::Reserved22, &IConfigManager::Reserved23, &IConfigManager::Reserved24,
      &IConfigManager::Reserved25, &IConfigManager::Reserved26, &IConfigManager::Reserved27,
  };
  for (Slot slot : kReserved) EXPECT_FALSE((manager->*slot)());
}

// Callers reach the two operations by slot number, as the closed library
// lays them out; the object's table must have them at 4 and 28.
TEST_F(VqModConfigTest, OperationsSitInSlotsFourAndTwentyEight) {
  Write("[config]\nversion=7.5\n[ErrorReportNew]\nenabled=false\n");
  IConfigManager* manager = AfxGetConfigManager();
  // The object's first word points to its table of virtual functions, so one dereference yields
  // the array that is indexed below.
  void* const* slots = *reinterpret_cast<void* const* const*>(manager);
  using StringSlot = bool(__thiscall*)(IConfigManager*, const char*, const char*, std::string&);
  using BoolSlot = bool(__thiscall*)(IConfigManager*, const char*, const char*, uint8_t*);
  std::string version;
  // A plain function pointer has no implicit object, so the manager is passed as the first
  // argument; __thiscall makes it travel the way a member function expects its this pointer.
  EXPECT_TRUE(reinterpret_cast<StringSlot>(slots[4])(manager, "config", "version", version));
  EXPECT_EQ(version, "7.5");
  uint8_t enabled = 1;
  EXPECT_TRUE(reinterpret_cast<BoolSlot>(slots[28])(manager, "ErrorReportNew", "enabled", &enabled));
  EXPECT_EQ(enabled, 0);
}

// Without VQ_CONFIG_DIR the file beside the executable is read.
TEST(VqModConfigProcess, DefaultFileLiesBesideTheExecutable) {
  vqtest::Deployment deployment("vqmodconfig-default");
  std::ofstream(deployment.Path("config.ini"), std::ios::binary) << "[config]\nversion=beside\n";
  // The child inherits this program's environment, in which the fixture may have left
  // VQ_CONFIG_DIR pointing at a temp folder. The explicit empty entry overrides that, so
  // config.ini beside the probe is the one read.
  const auto run = vqtest::Run(deployment.Path("standin_probe.exe"), {"config", "config", "version"},
                               {{"VQ_CONFIG_DIR", ""}});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exitCode, 0u);
  EXPECT_EQ(standintest::WithoutCarriageReturns(run->output), "beside\n");
}

}  // namespace
