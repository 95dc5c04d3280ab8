#include "framework/core/config/watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "framework/core/config/loader.h"
#include "framework/core/lang/channel.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"

namespace framework::core::config {

namespace {

constexpr size_t kQueueCapacity = 10;

// An event and the path whose notifier delivered it.
struct QueuedEvent {
  Event ev;
  std::string watched;
};

// One generation of watching: the queue shared by all forwarders. The
// dispatcher's stop token ends its waits.
struct Run {
  lang::Channel<QueuedEvent> queue{kQueueCapacity};

  // Waits `d`; true when the dispatcher was stopped meanwhile.
  static bool WaitStopped(std::stop_token stop, lang::Duration d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::nanoseconds(d.Nanoseconds()), [] { return false; });
    return stop.stop_requested();
  }
};

struct Watcher {
  std::string path;
  std::unique_ptr<Notifier> watcher;
  std::vector<CallbackFunc> callbacks;
  std::jthread forwarder;  // ends when the notifier is closed
};

struct State {
  // Watchers, the current run, the dispatcher thread and the extensions.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Watcher>> watchers;
  std::shared_ptr<Run> run;
  std::jthread dispatcher;
  // A dispatcher that stopped itself (from a callback): joined by the next
  // start or stop.
  std::jthread retired;
  std::vector<std::string> valid_ext;
  std::atomic<int64_t> delay_ns{2'000'000'000};

  // Change callbacks, section callbacks and the sections last seen.
  std::shared_mutex cb_mu;
  std::vector<ChangeCallback> change;
  std::map<std::string, std::vector<SectionCallback>> sections;
  std::map<std::string, Config> last;
};

State& S() {
  static auto* s = new State();
  return *s;
}

void TraceFault(const lang::Panic& p) { LOG_TRACE("error on handle configs,", p.Text()); }

void ReloadLogging(const std::string& file, Op op) { LOG_DEBUG("reload file: ", file, ",", OpString(op)); }

// Moves the notifier's events into the queue, each tagged with the watched path.
void Forward(std::shared_ptr<Run> run, Notifier* notifier, std::string watched) {
  lang::RunGuarded(
      [&] {
        for (;;) {
          Event ev;
          lang::error err;
          const Notifier::Next next = notifier->Read(ev, err);
          if (next == Notifier::Next::kClosed) return;
          if (next == Notifier::Next::kError) {
            LOG_DEBUG("error : ", err);
            return;
          }
          if (ev.Name.ends_with('~')) {
            LOG_TRACE("skip temp file:", ev.Name);
            continue;
          }
          LOG_TRACE("config changed:", ev);
          if (!run->queue.Send(QueuedEvent{std::move(ev), watched})) return;  // the queue is closed
        }
      },
      TraceFault);
}

// The tree of a changed YAML file; null when it is none or does not load.
Config LoadChangedFile(const std::string& name) {
  if (!(name.ends_with(".yml") || name.ends_with(".yaml")) || !util::FileExists(name)) return Config();
  LoadResult r = LoadFile(name);
  if (r.err) {
    LOG_ERROR(r.err);
    return Config();
  }
  return r.cfg;
}

void Dispatch(std::stop_token stop, const QueuedEvent& item) {
  State& s = S();
  const Event& ev = item.ev;
  if (ev.Op == Chmod) return;
  std::vector<std::string> exts;
  {
    std::lock_guard lock(s.mu);
    exts = s.valid_ext;
  }
  if (!exts.empty()) {
    bool valid = false;
    for (const std::string& e : exts) valid = valid || ev.Name.ends_with(e);
    if (!valid) return;
  }
  LOG_TRACE("2 seconds wait, on:", ev);
  if (Run::WaitStopped(stop, lang::Duration(s.delay_ns.load()))) return;
  LOG_TRACE("2 seconds out, on:", ev);

  std::vector<CallbackFunc> path_callbacks;
  {
    std::lock_guard lock(s.mu);
    auto it = s.watchers.find(item.watched);
    if (it != s.watchers.end()) path_callbacks = it->second->callbacks;
  }
  for (const CallbackFunc& cb : path_callbacks) cb(ev.Name, ev.Op);

  std::vector<ChangeCallback> change;
  {
    std::shared_lock lock(s.cb_mu);
    change = s.change;
  }
  for (const ChangeCallback& cb : change) cb(ev);

  const Config cfg = LoadChangedFile(ev.Name);
  if (!cfg) return;
  std::vector<std::string> keys;
  {
    std::shared_lock lock(s.cb_mu);
    for (const auto& [key, cbs] : s.sections) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    if (!cfg.HasField(key)) continue;
    auto child = cfg.Child(key, -1);
    if (!child) {
      LOG_ERROR(child.error());
      continue;
    }
    std::vector<SectionCallback> cbs;
    Config old;
    {
      std::shared_lock lock(s.cb_mu);
      if (auto sit = s.sections.find(key); sit != s.sections.end()) cbs = sit->second;
      auto it = s.last.find(key);
      if (it != s.last.end()) old = it->second;
    }
    for (const SectionCallback& cb : cbs) cb(old, *child);
    std::unique_lock lock(s.cb_mu);
    s.last[key] = *child;
  }
}

void DispatchLoop(const std::shared_ptr<Run>& run, std::stop_token stop) {
  for (;;) {
    std::optional<QueuedEvent> item = run->queue.Receive();
    if (!item || stop.stop_requested()) return;
    lang::RunGuarded([&] { Dispatch(stop, *item); }, TraceFault);
  }
}

}  // namespace

void EnableWatcher(const std::string& path) {
  if (!util::FileExists(path)) {
    LOG_DEBUGF("path: %v not exists, skip watcher", path);
    return;
  }
  AddPathToWatch(path, ReloadLogging);
  LOG_DEBUGF("enable watcher on path: %v", path);
}

void AddPathToWatch(const std::string& path, CallbackFunc callback) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (auto it = s.watchers.find(path); it != s.watchers.end()) {
    it->second->callbacks.push_back(std::move(callback));
    return;
  }
  auto notifier = Notifier::New();
  if (!notifier) {
    LOG_ERROR(notifier.error());
    return;
  }
  auto w = std::make_unique<Watcher>();
  w->path = path;
  w->watcher = std::move(*notifier);
  w->callbacks.push_back(std::move(callback));
  try {
    if (!s.run) {
      if (s.retired.joinable() && s.retired.get_id() != std::this_thread::get_id()) s.retired.join();
      auto run = std::make_shared<Run>();
      s.dispatcher = std::jthread([run](std::stop_token stop) { DispatchLoop(run, stop); });
      s.run = std::move(run);
    }
    w->forwarder = std::jthread(Forward, s.run, w->watcher.get(), path);
  } catch (const std::system_error& e) {
    LOG_ERRORF("cannot watch %v: %v", path, e.what());
    return;
  }
  if (lang::error err = w->watcher->Add(path)) LOG_ERROR(err);
  s.watchers.emplace(path, std::move(w));
}

void SetValidExtension(std::vector<std::string> endings) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.valid_ext = std::move(endings);
}

void NotifyOnConfigChange(ChangeCallback callback) {
  State& s = S();
  std::unique_lock lock(s.cb_mu);
  s.change.push_back(std::move(callback));
}

void NotifyOnConfigSectionChange(const std::string& section, SectionCallback callback) {
  State& s = S();
  std::unique_lock lock(s.cb_mu);
  s.sections[section].push_back(std::move(callback));
}

void StopWatchers() {
  State& s = S();
  LOG_TRACE("stopping watchers");
  std::map<std::string, std::unique_ptr<Watcher>> watchers;
  std::shared_ptr<Run> run;
  std::jthread dispatcher;
  std::jthread retired;
  {
    std::lock_guard lock(s.mu);
    watchers.swap(s.watchers);
    run = std::move(s.run);
    dispatcher = std::move(s.dispatcher);
    retired = std::move(s.retired);
  }
  for (auto& [path, w] : watchers) {
    LOG_TRACE("stopping watcher: ", path);
    w->watcher->Close();
    LOG_TRACE("stopped watcher: ", path);
  }
  LOG_TRACE("start closing watcher events channel");
  dispatcher.request_stop();
  if (run) run->queue.Close();
  for (auto& [path, w] : watchers) {
    if (w->forwarder.joinable()) w->forwarder.join();
  }
  for (std::jthread* t : {&retired, &dispatcher}) {
    if (t->joinable() && t->get_id() == std::this_thread::get_id()) {
      // Stopping from a callback: the loop ends when this callback returns,
      // and the next start or stop joins it.
      std::lock_guard lock(s.mu);
      s.retired = std::move(*t);
    }
  }
  // The other threads join on leaving.
}

namespace internal {

void SetDispatchDelay(lang::Duration d) { S().delay_ns.store(d.Nanoseconds()); }

void ResetWatchersForTest() {
  StopWatchers();
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    s.valid_ext.clear();
  }
  std::unique_lock lock(s.cb_mu);
  s.change.clear();
  s.sections.clear();
  s.last.clear();
}

}  // namespace internal

}  // namespace framework::core::config
