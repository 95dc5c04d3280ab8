// File: stop_signals.h
// How the serving probes end: SIGINT and SIGTERM are blocked in every
// thread (call this first in main, before any thread starts) and one thread
// waits for them; SIGPIPE is ignored, so a client that goes away shows as a
// write error.
//
//   sigset_t stop = probes::BlockStopSignals();
//   ... serve ...
//   probes::WaitForStopSignal(stop);
#pragma once

#include <pthread.h>
#include <signal.h>

namespace probes {

inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

inline void WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace probes
