// File: server_park.h
// connParker: keep-alive connections waiting for their next request, kept
// in an epoll set instead of each holding a blocked worker thread. A worker
// that finished a request parks the connection and, before it goes idle,
// takes the next connection whose request has arrived (NextReady), so that
// under load the workers go from one ready connection to the next without
// sleeping and without handing connections to each other; one worker at a
// time may wait a little for one instead of going idle.
//
// A descriptor enters the set once, edge-triggered, and stays there while
// its connection is served: parking again costs no system call. An event
// that comes while the connection is being served is remembered, so that
// Park tells its worker to read again instead of parking a connection
// whose bytes already arrived.
//
// A poller thread takes over when no worker is about: it waits for ready
// connections and hands them to the worker pool, hands over those that a
// worker queued but nobody took in time, and wakes (shuts down) those idle
// past their deadline so that their workers end them.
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

  enum class parkResult {
    kParked,     // the parker has run; the caller must not touch it any more
    kReadAgain,  // bytes arrived since the caller last read: it keeps run
    kRefused,    // stopping, or epoll refused the descriptor: it keeps run
  };
  // Parks `run` until fd has new bytes (or is closed); a deadline other than
  // the zero time wakes it then. `id` names the connection for as long as it
  // is served (unique in the process); Forget(id) ends that.
  parkResult Park(uint64_t id, void* run, int fd, lang::Time deadline);
  // The connection's serving ended (it is not parked): it is forgotten.
  void Forget(uint64_t id);
  // A parked connection whose request arrived, taken without waiting, or
  // null. Several may be found at once: the others wait in a queue for the
  // next worker that asks.
  void* NextReady();
  // NextReady, then, when nothing is ready and no other worker waits so,
  // waits up to `wait` for a connection to become ready: the one waiting
  // worker is woken by the kernel itself, without a hand-over.
  void* NextReadyOrWait(std::chrono::milliseconds wait);
  // A worker's turn begins (true) or ends (false); while none is about the
  // poller thread waits for ready connections itself.
  void WorkerBusy(bool busy);
  // No more parking; every parked connection is woken so that its worker
  // ends it. Returns once none is parked or waiting for a worker.
  void Drain();

  // Connections this Serve call has in service (parked ones included).
  std::atomic<int> conns{0};

 private:
  struct entry {
    void* run = nullptr;  // set while parked
    int fd = -1;
    lang::Time deadline;
    bool parked = false;
    bool missed = false;  // an event came while it was not parked
  };
  // The connections in the set, split so that workers parking and taking
  // different connections do not wait on one lock.
  struct shard {
    std::mutex mu;
    std::unordered_map<uint64_t, entry> conns;
  };
  static constexpr size_t kShards = 16;
  shard& shardOf(uint64_t id) { return shards_[id % kShards]; }

  lang::error startErr_;

  // Park once counted in held_.
  parkResult park(uint64_t id, void* run, int fd, lang::Time deadline);
  void poll(std::stop_token stop);
  // The run of the connection an event names when it is parked (it is no
  // longer then), else null (the event is remembered for a connection
  // being served).
  void* take(uint64_t id);
  // Takes the ready connections epoll reports within timeoutMs: the first
  // is given, the others are queued.
  void* harvest(int timeoutMs);
  void pushPending(void* run, bool front = false);
  // The front of pending_, or null.
  void* popPending();
  // Gives a taken connection to a worker; false when none can take it now.
  bool handOver(void* run);
  // Hands queued connections to the pool while it takes them.
  void handOverPending();
  // Wakes those parked past their deadline (all of them when stopping).
  void wakeDue();

  workerPool& wp_;
  const int epfd_;
  const int cpus_;  // processors this process may run on
  std::atomic<bool> stopping_{false};
  std::atomic<bool> leader_{false};  // a thread waits in epoll_wait
  std::atomic<int> busy_{0};         // workers in their turn
  // Counts the looks of workers at the set, so that the poller can tell
  // whether anybody looked since its own last look.
  std::atomic<uint64_t> looks_{0};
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
