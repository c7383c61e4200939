// The test hooks of the worker seam, shared by both implementations.
#include <atomic>

#include "msg_worker.h"

namespace msgworker {
namespace {
// Atomic because tests set these from their own thread while a running worker reads g_stopIgnored
// inside GetWorkerMessage.
std::atomic<WorkerProc> g_procOverride{nullptr};
std::atomic<bool> g_creationFails{false};
std::atomic<bool> g_stopIgnored{false};
}  // namespace

void SetWorkerProcForTesting(WorkerProc proc) { g_procOverride = proc; }
void SetThreadCreationFailsForTesting(bool fails) { g_creationFails = fails; }
void SetStopMessageIgnoredForTesting(bool ignored) { g_stopIgnored = ignored; }

// Loads the override once, so the null check and the returned pointer agree even when a test
// changes the hook in between.
WorkerProc SelectWorkerProc(WorkerProc proc) {
  WorkerProc replacement = g_procOverride.load();
  return replacement ? replacement : proc;
}
bool ThreadCreationFailsForTesting() { return g_creationFails.load(); }
bool StopMessageIgnoredForTesting() { return g_stopIgnored.load(); }

}  // namespace msgworker
