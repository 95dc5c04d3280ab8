#include "framework/core/config/watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// One generation of watching: the queue shared by all forwarders.
struct Run {
  lang::Channel<QueuedEvent> queue{kQueueCapacity};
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

// A reload that did not happen must not go unnoticed: logged at error level.
void LogFault(const lang::Panic& p) { LOG_ERROR("error on handle configs,", p.Text()); }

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
            LOG_ERRORF("watching %v stopped: %v", watched, err);
            return;
          }
          if (next == Notifier::Next::kOverflow) {
            LOG_ERRORF("watching %v lost change events (notification queue overflow), looking at every file again",
                       watched);
            continue;
          }
          if (ev.Name.ends_with('~')) {
            LOG_TRACE("skip temp file:", ev.Name);
            continue;
          }
          LOG_TRACE("config changed:", ev);
          if (!run->queue.Send(QueuedEvent{std::move(ev), watched})) return;  // the queue is closed
        }
      },
      [&](const lang::Panic& p) { LOG_ERRORF("watching %v stopped: %v", watched, p.Text()); });
}

// The tree of a changed YAML file; null when it is none or does not load
// (logged with the file's name: the configuration running stays).
Config LoadChangedFile(const std::string& name) {
  if (!(name.ends_with(".yml") || name.ends_with(".yaml")) || !util::FileExists(name)) return Config();
  LoadResult r;
  try {
    r = LoadFile(name);
  } catch (const lang::Panic& p) {  // a template the placeholder parser refuses
    r.err = p.Error() ? p.Error() : lang::NewError(p.Text());
  }
  if (r.err) {
    LOG_ERRORF("config file %v was not reloaded: %v", name, r.err);
    return Config();
  }
  return r.cfg;
}

// Whether an event is for the callbacks at all: not a change of attributes
// alone, and a name with a valid extension.
bool Wanted(const Event& ev) {
  if (ev.Op == Chmod) return false;
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.valid_ext.empty()) return true;
  for (const std::string& e : s.valid_ext) {
    if (ev.Name.ends_with(e)) return true;
  }
  return false;
}

void Dispatch(const QueuedEvent& item) {
  State& s = S();
  const Event& ev = item.ev;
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

// An event waiting for its file to settle: the changes seen since the first
// one, merged, due one delay after the last.
struct Settling {
  QueuedEvent item;
  std::chrono::steady_clock::time_point due;
};

// Takes events as they come, so the forwarders never wait for a callback's
// delay, and dispatches each file once it has seen no change for the
// delay: a burst of edits gives one dispatch, of the last content.
void DispatchLoop(const std::shared_ptr<Run>& run, std::stop_token stop) {
  using SteadyClock = std::chrono::steady_clock;
  std::map<std::string, Settling> settling;  // by file name
  for (;;) {
    QueuedEvent item;
    lang::RecvStatus status;
    if (settling.empty()) {
      std::optional<QueuedEvent> got = run->queue.Receive();
      status = got ? lang::RecvStatus::kOk : lang::RecvStatus::kClosed;
      if (got) item = std::move(*got);
    } else {
      auto first = settling.begin();
      for (auto it = settling.begin(); it != settling.end(); ++it) {
        if (it->second.due < first->second.due) first = it;
      }
      status = run->queue.ReceiveUntil(first->second.due, item);
    }
    if (status == lang::RecvStatus::kClosed || stop.stop_requested()) return;
    const auto now = SteadyClock::now();
    if (status == lang::RecvStatus::kOk && Wanted(item.ev)) {
      const auto due = now + std::chrono::nanoseconds(S().delay_ns.load());
      auto [it, fresh] = settling.try_emplace(item.ev.Name, Settling{item, due});
      if (fresh) {
        LOG_TRACE("2 seconds wait, on:", item.ev);
      } else {
        Event& merged = it->second.item.ev;
        merged.Op |= item.ev.Op;
        if (!item.ev.OldName.empty()) merged.OldName = item.ev.OldName;
        it->second.item.watched = item.watched;
        it->second.due = due;
      }
    }
    std::vector<Settling> ready;
    for (auto it = settling.begin(); it != settling.end();) {
      if (it->second.due <= now) {
        ready.push_back(std::move(it->second));
        it = settling.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(ready.begin(), ready.end(), [](const Settling& a, const Settling& b) { return a.due < b.due; });
    for (const Settling& r : ready) {
      if (stop.stop_requested()) return;
      LOG_TRACE("2 seconds out, on:", r.item.ev);
      lang::RunGuarded([&] { Dispatch(r.item); }, LogFault);
    }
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
