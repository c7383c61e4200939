// Stand-in for the HTTP manager. It manages nothing but its own started
// state, and journals each call ("InitVqHttpMgr", "UninitVqHttpMgr") to
// %VQ_STANDIN_DIR%\VqHttp.journal so that tests can check when the service
// starts and stops it.
#include <atomic>

#include "standin_journal.h"
#include "vq/vqhttp.h"

namespace {
standin::Journal& TheJournal() {
  // Never destroyed: calls may still come during the process's exit.
  static standin::Journal* journal = new standin::Journal("VqHttp");
  return *journal;
}
std::atomic<bool> g_started{false};
}  // namespace

// Starting twice is harmless: the manager is simply running.
bool InitVqHttpMgr() {
  TheJournal().Record("InitVqHttpMgr");
  g_started = true;
  return true;
}

// False when the manager was not running.
bool UninitVqHttpMgr() {
  TheJournal().Record("UninitVqHttpMgr");
  return g_started.exchange(false);
}
