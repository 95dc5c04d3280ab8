// File: server_park.h
// connParker: keep-alive connections waiting for their next request, kept
// in an epoll set instead of each holding a blocked worker thread. A worker
// that finished a request parks the connection and, before it goes idle,
// takes the next connection whose request has arrived (NextReady), so that
// under load the workers go from one ready connection to the next without
// sleeping; one worker at a time may wait a little for one instead of going
// idle. A poller thread hands connections that become ready while no worker
// asks to the worker pool, and wakes (shuts down) those idle past their
// deadline so that their workers end them.
//
// Each Serve call owns one parker beside its worker pool. All operations
// are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "framework/core/lang/duration.h"
#include "framework/lib/briskhttp/worker_pool.h"

namespace framework::lib::briskhttp {

class connParker {
 public:
  // Hands ready connections to wp (ServeResume).
  explicit connParker(workerPool& wp);
  ~connParker();
  // Why the poller thread could not start (the process is out of threads
  // or memory), or null when it runs.
  lang::error StartError() const { return startErr_; }
  connParker(const connParker&) = delete;
  connParker& operator=(const connParker&) = delete;

  // Parks `run` until fd is readable (or closed); a deadline other than the
  // zero time wakes it then. False when it cannot be parked (stopping, or
  // epoll refused): the caller keeps it. After true the caller must not
  // touch run any more.
  bool Park(void* run, int fd, lang::Time deadline);
  // A parked connection whose request arrived, taken without waiting, or
  // null.
  void* NextReady();
  // NextReady, then, when nothing is ready and no other worker waits so,
  // waits up to `wait` for a connection to become ready: the one waiting
  // worker is woken by the kernel itself, without a hand-over.
  void* NextReadyOrWait(std::chrono::milliseconds wait);
  // No more parking; every parked connection is woken so that its worker
  // ends it. Returns once none is parked or waiting for a worker.
  void Drain();

  // Connections this Serve call has in service (parked ones included).
  std::atomic<int> conns{0};

 private:
  struct parked {
    int fd;
    lang::Time deadline;
  };
  // The parked set, split by connection so that workers parking and
  // taking different connections do not wait on one lock.
  struct shard {
    std::mutex mu;
    std::unordered_map<void*, parked> runs;
  };
  static constexpr size_t kShards = 16;
  shard& shardOf(void* run);

  lang::error startErr_;

  void poll(std::stop_token stop);
  // Takes run out of the parked set; false when it was not there.
  bool take(void* run);
  // The front of pending_, or null.
  void* popPending();
  // Gives a taken connection to a worker; false when none can take it now.
  bool handOver(void* run);

  workerPool& wp_;
  const int epfd_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leader_{false};  // a worker waits in epoll_wait
  std::array<shard, kShards> shards_;
  std::mutex pendingMu_;
  std::deque<void*> pending_;  // ready, no worker took them yet
  // pending_.size(), read without the lock: workers look at it after every
  // request and it is nearly always zero.
  std::atomic<size_t> pendingCount_{0};
  // Connections parked, pending, or taken by the poller and not yet handed
  // to a worker: Drain waits for none.
  std::atomic<int> held_{0};
  std::jthread poller_;  // stopped and joined by the destructor
};

}  // namespace framework::lib::briskhttp
