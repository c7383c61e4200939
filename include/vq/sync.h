// vq::Mutex and vq::CondVar: the lock and condition variable of the
// service's threads and of the libraries beside it. They take the places of
// std::mutex and std::condition_variable, with the same members, used
// through std::lock_guard and std::unique_lock.
//
// On Windows they are the system's slim reader/writer lock and condition
// variable (vq/sync_win.h). The C++ run time of mingw-w64 builds std::mutex
// and std::condition_variable on kernel semaphores and events, so that every
// wait and every wake of a contended lock is a system call, and under Wine a
// request to the Wine server: a hand-off between two threads through
// std::condition_variable cost about 140 us and 70 us of the server's time,
// through these 36 us and none. Elsewhere (the native tests) they are the
// standard ones.
#pragma once

#ifdef _WIN32
#include "vq/sync_win.h"
#else
#include <condition_variable>
#include <mutex>

namespace vq {
using Mutex = std::mutex;
using CondVar = std::condition_variable;
}  // namespace vq
#endif
