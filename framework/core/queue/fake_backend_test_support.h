// A queue backend for tests: every interface, messages in memory, committed
// offsets in a map, an optional pause inside AcquireConsumer, and counters
// of the calls that tests check.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "framework/core/lang/error.h"
#include "framework/core/queue/consumer.h"

namespace framework::core::queue::testing {

// Holds no state: a fetch yields an empty batch at once with the flag true and no error, and
// commits, resets and closes succeed without recording anything.
class FakeConsumer : public ConsumerAPI {
 public:
  FetchResult FetchMessages(Context&, int) override { return {{}, true, nullptr}; }
  lang::error CommitOffset(const Offset&) override { return nullptr; }
  lang::error ResetOffset(int64_t, int64_t) override { return nullptr; }
  lang::error Close() override { return nullptr; }
};

// mu_ guards the three maps and `latest`. The switches and counters are atomics instead, so a test
// can flip or read them while another thread is inside a call, even one held up in the
// AcquireConsumer pause.
class FakeBackend : public SimpleQueueAPI, public AdvancedQueueAPI {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}

  std::string Name() override { return name_; }
  lang::error Init(const std::string&) override { return nullptr; }
  lang::error Push(const std::string& id, std::string_view data) override {
    // A refused push returns before queues_ is touched, so it does not make the id show up in
    // GetQueues.
    if (fail_push) return lang::NewError("push refused");
    std::lock_guard lock(mu_);
    queues_[id].emplace_back(data);
    return nullptr;
  }
  std::vector<std::string> GetQueues() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    // Ids come out in sorted order, and a queue that has been drained is still listed because Pop
    // leaves its entry in place.
    for (const auto& [id, q] : queues_) ids.push_back(id);
    return ids;
  }
  uint64_t GetStorageSize(const std::string& id) override {
    std::lock_guard lock(mu_);
    // An id with no preset size reads as 0; operator[] adds that entry, which is why even this
    // read needs the lock.
    return sizes[id];
  }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }

  int64_t Depth(const std::string& id) override {
    std::lock_guard lock(mu_);
    // Asking for the depth of an unknown id gives 0 and creates an empty queue, which GetQueues
    // lists from then on.
    return static_cast<int64_t>(queues_[id].size());
  }
  PopResult Pop(const std::string& id, lang::Duration timeout) override {
    // The timeout is only recorded for tests to check. Pop never waits for a message: an empty
    // queue answers at once with empty data and the flag true.
    last_pop_timeout_ns = timeout.Nanoseconds();
    std::lock_guard lock(mu_);
    auto& q = queues_[id];
    if (q.empty()) return {"", true};
    // The text is copied out first, since pop_front destroys the element that front() refers to.
    PopResult r{q.front(), false};
    q.pop_front();
    return r;
  }

  lang::Result<ConsumerAPIPtr> AcquireConsumer(const QueueConfigPtr&, const ConsumerConfigPtr&) override {
    // Counted before the pause and the refusal, so a test can see a call that is still sleeping,
    // and failed calls count too.
    acquire_calls++;
    if (acquire_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(acquire_pause_ms));
    // Read after the pause, so a test may still decide the outcome while the caller sleeps.
    if (fail_acquire) return lang::Fail(lang::NewError("backend refused"));
    return ConsumerAPIPtr(std::make_shared<FakeConsumer>());
  }
  lang::error ReleaseConsumer(const QueueConfigPtr&, const ConsumerConfigPtr&, const ConsumerAPIPtr&) override {
    return nullptr;
  }
  lang::Result<ProducerAPIPtr> AcquireProducer(const QueueConfigPtr&) override {
    return lang::Fail(lang::NewError("no producer"));
  }
  lang::error ReleaseProducer(const QueueConfigPtr&, const ProducerAPIPtr&) override { return nullptr; }
  lang::Result<Offset> GetOffset(const QueueConfigPtr&, const ConsumerConfigPtr& c) override {
    std::lock_guard lock(mu_);
    // The key is the consumer's ID alone: two queues read with the same consumer ID share one
    // offset. An ID with no commit yields the zero offset, not an error.
    auto it = offsets.find(c->ID);
    if (it == offsets.end()) return Offset{};
    return it->second;
  }
  lang::Result<bool> CommitOffset(const QueueConfigPtr&, const ConsumerConfigPtr& c, const Offset& o) override {
    commit_calls++;
    std::lock_guard lock(mu_);
    // The new offset replaces the old one without comparison, so a commit can also move a consumer
    // back.
    offsets[c->ID] = o;
    return true;
  }
  lang::error DeleteOffset(const QueueConfigPtr&, const ConsumerConfigPtr& c) override {
    std::lock_guard lock(mu_);
    offsets.erase(c->ID);
    return nullptr;
  }
  Offset LatestOffset(const QueueConfigPtr&) override {
    std::lock_guard lock(mu_);
    return latest;
  }

  std::atomic<int> acquire_pause_ms{0};
  std::atomic<bool> fail_acquire{false};
  std::atomic<bool> fail_push{false};
  std::atomic<int> acquire_calls{0};
  std::atomic<int> commit_calls{0};
  // Stays -1 until the first Pop, which tells "not called" apart from a timeout of 0.
  std::atomic<int64_t> last_pop_timeout_ns{-1};
  // Set by tests before use (guarded by mu_ while the backend runs).
  std::map<std::string, Offset> offsets;
  std::map<std::string, uint64_t> sizes;
  Offset latest;

 private:
  std::string name_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> queues_;
};

// A plain backend without the simple or advanced operations.
class BareBackend : public QueueAPI {
 public:
  std::string Name() override { return "bare"; }
  lang::error Init(const std::string&) override { return nullptr; }
  // Accepts the message and drops it, so GetQueues stays empty after a push.
  lang::error Push(const std::string&, std::string_view) override { return nullptr; }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }
};

}  // namespace framework::core::queue::testing
