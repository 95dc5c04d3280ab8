// Contexts: a tree of cancellation cores (one per cancellable context) with
// value nodes hanging between them, and one timer thread for deadlines.
#include "framework/core/lang/context.h"
#include "framework/core/lang/without_cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

namespace framework::core::lang {

namespace {

class DeadlineExceededError final : public ErrorObject {
 public:
  std::string Error() const override { return "context deadline exceeded"; }
  std::string TypeName() const override { return "context.deadlineExceededError"; }
  bool Timeout() const override { return true; }
};

}  // namespace

// Error values returned by reference live until the process ends (never
// destroyed): threads still running at exit copy them after static
// destructors ran. Every such value in the code base takes this form.
const error& Canceled() {
  static const error& err = *new error(Immortal(NewError("context canceled")));
  return err;
}

const error& DeadlineExceeded() {
  static const error& err = *new error(Immortal(error(std::make_shared<const DeadlineExceededError>())));
  return err;
}

namespace internal {

struct CancelCore;

// Fires deadlines. Entries are removed when their context is cancelled or
// destroyed, so the queue holds only live deadlines.
class DeadlineTimer {
 public:
  using Queue = std::multimap<Context::SteadyTime, std::pair<std::weak_ptr<CancelCore>, CancelCore*>>;

  void Arm(const std::shared_ptr<CancelCore>& core);
  void Disarm(CancelCore* core);
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  Queue queue_;
  std::jthread thread_;
  bool stopped_ = false;
};

DeadlineTimer& Timer() {
  // Never destroyed: contexts may be released during static destruction.
  static DeadlineTimer* timer = new DeadlineTimer;
  // Joins the thread at process exit.
  static struct Stopper {
    ~Stopper() { timer->Stop(); }
  } stopper;
  return *timer;
}

struct CancelCore {
  std::mutex mu;
  // Made by the first waiter, under mu, and kept for the core's life: most
  // contexts (one per HTTP request) are never waited for.
  std::unique_ptr<std::condition_variable> cv;
  std::atomic<bool> done{false};
  error err;    // set once, under mu, before done
  error cause;  // likewise
  std::optional<Context::SteadyTime> deadline;  // fixed at creation
  error deadline_cause;                          // the cause when the deadline fires (null: DeadlineExceeded)
  std::shared_ptr<CancelCore> parent;           // set when registered as a child
  uint64_t id_in_parent = 0;
  std::map<uint64_t, std::weak_ptr<CancelCore>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback Cancel is running now (0: none) and the thread running it:
  // RemoveOnCancel waits for it, so what the callback uses may be released
  // as soon as RemoveOnCancel returns.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Guarded by the timer's mutex.
  bool timer_armed = false;
  DeadlineTimer::Queue::iterator timer_entry;

  // Only a core with a deadline was ever armed; the others skip the timer's
  // lock, which every request of the HTTP servers would otherwise take twice.
  ~CancelCore() {
    if (deadline) Timer().Disarm(this);
    if (parent) parent->RemoveChild(id_in_parent);
  }

  void Expire() { Cancel(DeadlineExceeded(), deadline_cause ? deadline_cause : DeadlineExceeded()); }

  void RemoveChild(uint64_t id) {
    std::lock_guard lock(mu);
    children.erase(id);
  }

  void Cancel(const error& e, const error& c) {
    std::map<uint64_t, std::weak_ptr<CancelCore>> kids;
    bool hasCallbacks;
    std::condition_variable* waiters;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      // None can be added once done is set.
      hasCallbacks = !callbacks.empty();
      waiters = cv.get();
    }
    if (waiters) waiters->notify_all();
    if (deadline) Timer().Disarm(this);
    for (auto& [id, weak] : kids) {
      if (auto kid = weak.lock()) kid->Cancel(e, cause);
    }
    if (hasCallbacks) RunCallbacks();
    if (parent) parent->RemoveChild(id_in_parent);
  }

  // One callback at a time, taken out under the lock, so that one removed
  // before its turn never runs and one running is waited for by its remover.
  void RunCallbacks() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) return;
        auto first = callbacks.begin();
        running_id = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      std::condition_variable* waiters;
      {
        std::lock_guard lock(mu);
        running_id = 0;
        waiters = cv.get();
      }
      if (waiters) waiters->notify_all();
    }
  }

  void RemoveCallback(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback removing itself must not wait for itself.
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      Waiters().wait(lock, [&] { return running_id != id; });
    }
  }

  // The waiters' condition, made on first use; mu is held.
  std::condition_variable& Waiters() {
    if (!cv) cv = std::make_unique<std::condition_variable>();
    return *cv;
  }

  // Deadlines are also checked by every reader, so they hold even when the
  // timer thread is late or stopped.
  bool CheckDone() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      Expire();
      return true;
    }
    return false;
  }

  // Waits until cancelled or `until`; true when cancelled.
  bool WaitUntil(std::optional<Context::SteadyTime> until) {
    std::unique_lock lock(mu);
    while (!done.load(std::memory_order_relaxed)) {
      std::optional<Context::SteadyTime> limit = deadline;
      if (until && (!limit || *until < *limit)) limit = until;
      if (!limit) {
        Waiters().wait(lock);
        continue;
      }
      if (Waiters().wait_until(lock, *limit) == std::cv_status::timeout) {
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) {
          lock.unlock();
          Expire();
          return true;
        }
        if (until && now >= *until) return done.load(std::memory_order_relaxed);
      }
    }
    return true;
  }
};

struct ContextState {
  std::shared_ptr<ContextState> parent;
  // The nearest cancellable context's core (its own for cancel contexts).
  // It lives in the node of this state or of one up the parent chain, which
  // this state keeps alive.
  CancelCore* core = nullptr;
  const void* key = nullptr;         // value contexts
  std::shared_ptr<const void> value;
};

void DeadlineTimer::Arm(const std::shared_ptr<CancelCore>& core) {
  std::lock_guard lock(mu_);
  if (stopped_) return;  // readers still observe the deadline
  core->timer_entry = queue_.emplace(*core->deadline, std::make_pair(std::weak_ptr<CancelCore>(core), core.get()));
  core->timer_armed = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: readers still see the deadline, and the next
      // deadline tries again.
    }
  }
  if (core->timer_entry == queue_.begin()) cv_.notify_one();
}

void DeadlineTimer::Disarm(CancelCore* core) {
  std::lock_guard lock(mu_);
  if (!core->timer_armed) return;
  queue_.erase(core->timer_entry);
  core->timer_armed = false;
}

void DeadlineTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Arm starts no thread once stopped_ is set, so thread_ stays put.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DeadlineTimer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    const auto first = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      cv_.wait_until(lock, stop, first, [&] { return queue_.empty() || queue_.begin()->first < first; });
      continue;
    }
    auto [weak, raw] = queue_.begin()->second;
    queue_.erase(queue_.begin());
    // A core being destroyed waits for our mutex in Disarm, so `raw` is valid here.
    raw->timer_armed = false;
    std::shared_ptr<CancelCore> core = weak.lock();
    lock.unlock();
    if (core) core->Expire();
    core.reset();  // may destroy the core, which takes our mutex
    lock.lock();
  }
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state();
  state->core = parent.state() ? parent.state()->core : nullptr;
  state->key = key;
  state->value = std::move(value);
  return Context(std::move(state));
}

}  // namespace internal

namespace {

using internal::CancelCore;
using internal::ContextState;

CancelCore* CoreOf(const std::shared_ptr<ContextState>& s) { return s ? s->core : nullptr; }

// A cancel context's state and core in one allocation (every HTTP request
// makes one). The handles to either share the node's ownership.
struct CancelNode {
  ContextState state;
  CancelCore core;  // destroyed first: it still reaches its parent
};

// A new cancellable context below `parent`, registered with the parent's core.
std::pair<Context, std::shared_ptr<CancelCore>> NewCancelContext(const Context& parent,
                                                                 std::optional<Context::SteadyTime> deadline) {
  auto node = std::make_shared<CancelNode>();
  std::shared_ptr<CancelCore> core(node, &node->core);
  core->deadline = deadline;
  CancelCore* const pcore = CoreOf(parent.state());
  // A child checks the deadline it shares with its parent itself, so it may
  // see it pass first: it must end with the same cause.
  if (pcore && deadline == pcore->deadline) core->deadline_cause = pcore->deadline_cause;
  std::shared_ptr<ContextState> state(node, &node->state);
  state->parent = parent.state();
  state->core = core.get();
  if (pcore) {
    pcore->CheckDone();
    std::unique_lock lock(pcore->mu);
    if (pcore->done.load(std::memory_order_relaxed)) {
      const error e = pcore->err, c = pcore->cause;
      lock.unlock();
      core->Cancel(e, c);
    } else {
      core->id_in_parent = pcore->next_id++;
      pcore->children.emplace(core->id_in_parent, core);
      // Shares the ownership of the parent's state, which keeps its core.
      core->parent = std::shared_ptr<CancelCore>(parent.state(), pcore);
    }
  }
  return {Context(std::move(state)), std::move(core)};
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  CancelCore* core = CoreOf(state_);
  return core && core->CheckDone();
}

error Context::Err() const {
  CancelCore* core = CoreOf(state_);
  if (!core || !core->CheckDone()) return nullptr;
  std::lock_guard lock(core->mu);
  return core->err;
}

error Context::Cause() const {
  CancelCore* core = CoreOf(state_);
  if (!core || !core->CheckDone()) return nullptr;
  std::lock_guard lock(core->mu);
  return core->cause;
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  CancelCore* core = CoreOf(state_);
  return core ? core->deadline : std::nullopt;
}

void Context::Wait() const {
  CancelCore* core = CoreOf(state_);
  if (!core) {
    // The background context is never cancelled (Go: a nil Done channel).
    static std::mutex mu;
    static std::condition_variable never;
    std::unique_lock lock(mu);
    never.wait(lock, [] { return false; });
    return;
  }
  core->WaitUntil(std::nullopt);
}

namespace {
// now + d, saturating instead of overflowing for very long durations.
Context::SteadyTime SteadyAfter(Duration d) {
  const Context::SteadyTime now = std::chrono::steady_clock::now();
  if (d.ToChrono() > Context::SteadyTime::max() - now) return Context::SteadyTime::max();
  return now + d.ToChrono();
}
}  // namespace

bool Context::WaitFor(Duration d) const { return WaitUntil(SteadyAfter(d)); }

bool Context::WaitUntil(SteadyTime t) const {
  CancelCore* core = CoreOf(state_);
  if (!core) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return core->WaitUntil(t);
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  CancelCore* core = CoreOf(state_);
  if (!core || !fn) return 0;
  if (!core->CheckDone()) {
    std::lock_guard lock(core->mu);
    if (!core->done.load(std::memory_order_relaxed)) {
      const uint64_t id = core->next_id++;
      core->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  CancelCore* core = CoreOf(state_);
  if (!core || id == 0) return;
  core->RemoveCallback(id);
}

const void* Context::FindValue(const void* key) const {
  for (const ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

Context Background() { return Context(); }

Context WithoutCancel(const Context& parent) {
  // A value-less node without a cancellation core: lookups go on to the
  // parent, cancellation and deadlines stop here.
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state();
  return Context(std::move(state));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, core] = NewCancelContext(parent, parent.Deadline());
  return {std::move(ctx), [core = std::move(core)] { core->Cancel(Canceled(), Canceled()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, core] = NewCancelContext(parent, parent.Deadline());
  return {std::move(ctx), [core = std::move(core)](error cause) { core->Cancel(Canceled(), cause); }};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Context::SteadyTime deadline, error cause) {
  const std::optional<Context::SteadyTime> inherited = parent.Deadline();
  // The parent's deadline comes first and ends the child with the parent's cause.
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto [ctx, core] = NewCancelContext(parent, deadline);
  // Set before any reader can see the deadline pass.
  core->deadline_cause = std::move(cause);
  if (!core->CheckDone()) internal::Timer().Arm(core);
  return {std::move(ctx), [core = std::move(core)] { core->Cancel(Canceled(), Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  return WithDeadlineCause(parent, deadline, nullptr);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyAfter(timeout));
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout, error cause) {
  return WithDeadlineCause(parent, SteadyAfter(timeout), std::move(cause));
}

void StopContextTimer() { internal::Timer().Stop(); }

}  // namespace framework::core::lang
