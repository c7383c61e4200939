/*
 * Constructs and destroys the bridge against a fake library and checks the order of the loading,
 * engine and unloading calls. Each step of the construction depends on the one before it, and the
 * destruction undoes only the steps that succeeded. The fake library's state and g_pPlayCoreStub
 * are global, so the tests set them up and reset them themselves.
 */
#include <gtest/gtest.h>

#include "common/service_globals.h"
#include "playcore/play_core_stub.h"
#include "playcore_fakes.h"

namespace {

TEST(PlayCoreStubTest, LoadingAndUnloadingFollowWhatTheLibraryOffers) {
  static const struct {
    const char* name;
    bool library;
    bool exported;
    bool factoryGivesEngine;
    std::vector<std::string> construction;
    std::vector<std::string> destruction;
  } kCases[] = {
      {"library missing", false, true, true, {"load"}, {}},
      {"export missing", true, false, true, {"load", "find"}, {"free"}},
      {"factory gives nothing", true, true, false, {"load", "find", "factory"}, {"free"}},
      {"engine", true, true, true, {"load", "find", "factory", "Initialize"}, {"Uninitialize", "free"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block because the stub's destructor still calls Uninitialize on
    // it.
    ScriptedEngine engine;
    LibraryState() = FakeLibraryState{};
    LibraryState().libraryPresent = c.library;
    LibraryState().exportPresent = c.exported;
    LibraryState().factoryResult = c.factoryGivesEngine ? &engine : nullptr;
    {
      CPlayCoreStub stub;
      EXPECT_EQ(LibraryState().events, c.construction);
      // GetEngine is static and finds the bridge through this global, which is cleared again
      // before the stub goes out of scope.
      g_pPlayCoreStub = &stub;
      EXPECT_EQ(CPlayCoreStub::GetEngine(), c.construction.size() == 4 ? &engine : nullptr);
      g_pPlayCoreStub = nullptr;
      // Leaves only the destructor's calls for the check after the block.
      LibraryState().events.clear();
    }
    EXPECT_EQ(LibraryState().events, c.destruction);
  }
  EXPECT_EQ(CPlayCoreStub::GetEngine(), nullptr) << "no bridge, no engine";
}

TEST(PlayCoreStubTest, EngineIsInitialisedOnceWithTheBridgeAndZeros) {
  ScriptedEngine engine;
  // GetEngine must still return the engine, and Uninitialize must still be called at the end.
  engine.results["Initialize"] = 0x80004005u;  // a refusal is ignored
  LibraryState() = FakeLibraryState{};
  LibraryState().factoryResult = &engine;
  {
    CPlayCoreStub stub;
    EXPECT_EQ(engine.callback, static_cast<IMediaCallback*>(&stub));
    EXPECT_EQ(engine.calls, std::vector<std::string>{"Initialize(0,0,0)"});
    g_pPlayCoreStub = &stub;
    EXPECT_EQ(CPlayCoreStub::GetEngine(), &engine);
    g_pPlayCoreStub = nullptr;
  }
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"Initialize(0,0,0)", "Uninitialize()"}));
}

}  // namespace
