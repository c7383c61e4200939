// The service's own work for one playback command, natively: the dispatcher
// reads the command, calls an engine that does nothing, and stores the reply
// in a buffer from the message center (the test seam: a new[] under a lock,
// as the real one takes a buffer from the call-center library).
//   build/bench-native/bin/dispatch_bench   (scripts/bench.sh builds and runs it)
#include <benchmark/benchmark.h>

#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "playcore/play_core_stub.h"
#include "playcore/playback_dispatch.h"
#include "playcore_fakes.h"

namespace {

class NullEngine : public IAudioEngine {
 public:
  uint32_t Initialize(IMediaCallback*, uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t Uninitialize() override { return 0; }
  uint32_t SubmitItem(MediaItem*) override { return 0; }
  uint32_t Request4() override { return 4; }
  uint32_t Request5() override { return 5; }
  uint32_t Request6(uint32_t v) override { return v; }
  uint32_t Request7(uint32_t a, uint32_t b) override { return a + b; }
  uint32_t Request8(uint32_t v) override { return v; }
  uint32_t Request9(uint8_t v) override { return v; }
  uint32_t Request10(float v) override { return v > 0 ? 1 : 0; }
  uint32_t Request11(uint32_t v) override { return v; }
  uint32_t Request12(uint32_t* b) override { return b[0]; }
  uint32_t Request13(uint32_t v) override { return v; }
  uint32_t Request4096(uint32_t v) override { return v; }
  uint32_t Request4097() override { return 0; }
  uint32_t Request4098(uint32_t v, uint8_t*, int32_t) override { return v; }
  uint32_t Request4099(uint32_t a, uint32_t) override { return a; }
  uint32_t Request4100(uint32_t v) override { return v; }
  uint32_t Request14(uint32_t v) override { return v; }
  uint32_t Request15(uint8_t*) override { return 0; }
  uint32_t Request16(uint32_t v) override { return v; }
  uint32_t Request17(uint32_t v) override { return v; }
  uint32_t Request18(uint32_t v) override { return v; }
  uint32_t Request19() override { return 0; }
  uint32_t QueryMediaInfo(IMediaInfo** out) override {
    *out = nullptr;
    return 1;
  }
  uint32_t Request21() override { return 0; }
};

// One command, dispatched again and again; the reply buffer goes back after each.
void Dispatch(benchmark::State& state, const Bytes& payload) {
  NullEngine engine;
  LibraryState() = FakeLibraryState{};
  LibraryState().factoryResult = &engine;
  CServiceMsgCenter center{CommandDispatchers{}};  // answers and sends; routes nothing
  CPlayCoreStub stub;
  g_pPlayCoreStub = &stub;
  g_pMsgCenter = &center;
  ScriptedMessage message(payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlaybackDispatch(&message));
    center.FreeReply(message.reply);
    message.reply = nullptr;
  }
  g_pMsgCenter = nullptr;
  g_pPlayCoreStub = nullptr;
}

void SetVolume(benchmark::State& state) { Dispatch(state, Payload().U32(10).U32(0x3F000000).bytes); }
void NoArgument(benchmark::State& state) { Dispatch(state, Payload().U32(4).bytes); }
void TwoArguments(benchmark::State& state) { Dispatch(state, Payload().U32(7).U32(5).U32(6).bytes); }

BENCHMARK(SetVolume)->Name("PlaybackDispatch/10 set-volume");
BENCHMARK(NoArgument)->Name("PlaybackDispatch/4 no argument");
BENCHMARK(TwoArguments)->Name("PlaybackDispatch/7 two arguments");

}  // namespace

BENCHMARK_MAIN();
