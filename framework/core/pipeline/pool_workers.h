// File: pool_workers.h
// The idle-worker containers of a Pool (pool.h): a stack (the default) that
// hands out the most recently returned worker first, and a fixed ring of
// slots (PreAlloc) that hands out the oldest. Idle workers lie in the order
// in which they became idle, so the expired ones always form a prefix and
// are found by bisection. Not thread-safe: the pool calls them under its
// lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::pipeline {

struct Task;

namespace internal {

namespace lang = framework::core::lang;
using SteadyTime = std::chrono::steady_clock::time_point;

// One worker of a pool: its hand-off slot (a null task ends it) and the time
// it last became idle. The slot holds one task when the process may use
// more than one processor, else it is a hand-off.
struct PoolWorker {
  PoolWorker();
  lang::Channel<std::shared_ptr<Task>> task;
  SteadyTime recycleTime{};
};
using WorkerPtr = std::shared_ptr<PoolWorker>;

class WorkerArray {
 public:
  virtual ~WorkerArray() = default;
  virtual size_t len() const = 0;
  bool isEmpty() const { return len() == 0; }
  virtual lang::error insert(WorkerPtr w) = 0;
  // Null when empty.
  virtual WorkerPtr detach() = 0;
  // Removes and returns the workers idle since `expiry` before `now` or longer.
  virtual std::vector<WorkerPtr> retrieveExpiry(lang::Duration expiry, SteadyTime now) = 0;
  // Removes and returns every worker.
  virtual std::vector<WorkerPtr> reset() = 0;
};

class WorkerStack final : public WorkerArray {
 public:
  size_t len() const override { return items_.size(); }
  lang::error insert(WorkerPtr w) override;
  WorkerPtr detach() override;
  std::vector<WorkerPtr> retrieveExpiry(lang::Duration expiry, SteadyTime now) override;
  std::vector<WorkerPtr> reset() override;

 private:
  std::vector<WorkerPtr> items_;  // oldest idle first
};

class LoopQueue final : public WorkerArray {
 public:
  explicit LoopQueue(size_t size) : items_(size) {}
  size_t len() const override;
  lang::error insert(WorkerPtr w) override;
  WorkerPtr detach() override;
  std::vector<WorkerPtr> retrieveExpiry(lang::Duration expiry, SteadyTime now) override;
  // Also drops the slots: a released ring holds nothing afterwards.
  std::vector<WorkerPtr> reset() override;

 private:
  std::vector<WorkerPtr> items_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool isFull_ = false;
};

}  // namespace internal
}  // namespace framework::core::pipeline
