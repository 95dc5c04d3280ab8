/*
 * Keeps named counters and timestamps in memory and publishes the counters as JSON together with
 * figures about the process. Increments and decrements pass through a ring that a drain thread
 * applies to data_, or go straight there with no_buffer; absolute values skip the ring either way.
 * mu_ guards the maps, while pushing to the ring does not take it. The module builds, loads and
 * registers the store in Setup, starts draining in Start, and closes, drains and saves in Stop, so
 * buffered updates made before Start wait in the ring.
 */
#include "framework/modules/stats/simple_stats.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/lib/bytepool/stats.h"
#include "framework/lib/status/status.h"
#include "framework/modules/stats/process_figures.h"
#include "framework/modules/stats/stats_routes.h"

namespace framework::modules::stats {

// Ties each field to its key in the "stats" section, which Setup reads.
DESCRIBE_RECORD(SimpleStatsConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Persist, R"(config:"persist")"),
                (NoBuffer, R"(config:"no_buffer")"),
                (IncludeStorageStatsInAPI, R"(config:"include_storage_stats_in_api")"),
                (BufferSize, R"(config:"buffer_size")"), (FlushIntervalMS, R"(config:"flush_interval_ms")"));

namespace {

namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace facade = framework::core::stats;
namespace global = framework::core::global;
namespace json = framework::core::lang::json;
namespace util = framework::core::util;
namespace bytepool = framework::lib::bytepool;
namespace status = framework::lib::status;

// Nobody notifies the local condition variable, and the predicate is always false, so only the
// timeout or a stop request ends the wait. A plain sleep would delay shutdown by up to a whole
// interval.
void SleepUnlessStopped(std::stop_token stop, int ms) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
}

// Reads the map by reference, so the caller must hold mu_ while it runs, as StatsAll does.
lang::Value CountersValue(const CounterMap& data) {
  lang::Map out;
  for (const auto& [category, keys] : data) {
    lang::Map inner;
    for (const auto& [key, v] : keys) inner.emplace(key, lang::Value(static_cast<long long>(v)));
    out.emplace(category, lang::Value(std::move(inner)));
  }
  return lang::Value(std::move(out));
}

}  // namespace

Stats::Stats(SimpleStatsConfig cfg, std::string data_path)
    : raw_(cfg.NoBuffer), flush_interval_ms_(cfg.FlushIntervalMS), cfg_(cfg), data_path_(std::move(data_path)),
      idle_sleep_(SleepUnlessStopped) {
  // The ring gets at least one slot: a buffer_size of 0 or -5 becomes 1. In raw mode buffer_ stays
  // null, which update, StartDrain and Stop take into account.
  if (!raw_) buffer_ = std::make_unique<StatRing>(static_cast<size_t>(std::max(1, cfg_.BufferSize)));
}

// Joins before any member is destroyed, since the thread uses the ring and the maps. It neither
// applies waiting updates nor saves; that is the work of Stop.
Stats::~Stats() {
  if (drain_.joinable()) {
    drain_.request_stop();
    drain_.join();
  }
}

void Stats::initStats(const std::string& id) {
  std::unique_lock lock(mu_);
  id_ = id;
  bool loaded = false;
  if (cfg_.Persist && !data_path_.empty()) {
    // The id in lower case is the file name, and save builds the same path.
    std::string file = util::JoinPath(data_path_, lang::ToLowerASCII(id_));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      lang::Result<std::string> text = util::FileGetContent(file);
      // An empty file counts as nothing to load, so the counters then start from an empty map.
      if (text && !text->empty()) {
        CounterMap parsed;
        if (lang::error err = json::Decode(*text, parsed)) LOG_ERROR(err);
        data_ = std::move(parsed);
        loaded = true;
      }
    }
  }
  if (!loaded) {
    data_.clear();
    LOG_TRACE("inited stats map");
  }
  // Timestamps are not part of the saved file, so they start empty even when counters were loaded.
  timestamps_.clear();
}

// Creates the counter at 0 and leaves an existing value alone. It locks mu_ itself, so callers
// must invoke it before taking the lock.
void Stats::initData(const std::string& category, const std::string& key) {
  std::unique_lock lock(mu_);
  data_[category].try_emplace(key, 0);
}

void Stats::add(const std::string& category, const std::string& key, int64_t delta) {
  initData(category, key);
  std::unique_lock lock(mu_);
  data_[category][key] += delta;
}

void Stats::update(const char* op, const std::string& category, const std::string& key, int64_t value) {
  // Once Stop has set the flag, increments and decrements are ignored.
  if (closed_.load(std::memory_order_acquire)) return;
  // The operations passed in are "incr" and "decr", so the first letter decides. Raw mode negates
  // here: a decrement by 3 adds -3. In the buffered case the value stays positive and apply
  // negates it.
  bool decr = op[0] == 'd';
  if (raw_) {
    add(category, key, decr ? -value : value);
    return;
  }
  // A full ring drops the update: counters are best effort on hot paths.
  (void)buffer_->TryPush(StatItem{op, category, key, value});
}

void Stats::apply(const StatItem& item) {
  if (item.Op == "decr") {
    add(item.Category, item.Key, -item.Value);
  } else if (item.Op == "incr") {
    add(item.Category, item.Key, item.Value);
  } else {
    // An operation other than the two above only makes the counter exist.
    initData(item.Category, item.Key);
  }
}

// Takes effect at once, even in buffered mode. Updates still in the ring are added afterwards:
// with +2 waiting, setting 10 ends at 12.
void Stats::Absolute(const std::string& category, const std::string& key, int64_t value) {
  initData(category, key);
  std::unique_lock lock(mu_);
  data_[category][key] = value;
}

void Stats::Decrement(const std::string& category, const std::string& key) { DecrementBy(category, key, 1); }

void Stats::DecrementBy(const std::string& category, const std::string& key, int64_t value) {
  update("decr", category, key, value);
}

void Stats::Gauge(const std::string& category, const std::string& key, int64_t value) {
  Absolute(category, key, value);
}

lang::Result<lang::Time> Stats::GetTimestamp(const std::string& category, const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = timestamps_.find(category + "." + key);
  if (it == timestamps_.end()) return lang::Fail(errors::New("not found"));
  return it->second;
}

void Stats::Increment(const std::string& category, const std::string& key) { IncrementBy(category, key, 1); }

void Stats::IncrementBy(const std::string& category, const std::string& key, int64_t value) {
  update("incr", category, key, value);
}

void Stats::RecordTimestamp(const std::string& category, const std::string& key, lang::Time t) {
  std::unique_lock lock(mu_);
  timestamps_[category + "." + key] = t;
}

// Reading an unknown counter creates it with 0, so it also shows up in StatsAll later. Updates
// still waiting in the ring are not included.
int64_t Stats::Stat(const std::string& category, const std::string& key) {
  initData(category, key);
  std::shared_lock lock(mu_);
  return data_.at(category).at(key);
}

void Stats::Timing(const std::string&, const std::string&, int64_t) {}

std::string Stats::StatsAll() {
  lang::Map doc;
  {
    // The lock covers only the copying of the counters, so updates are not held up by the file
    // reads and encoding below.
    std::shared_lock lock(mu_);
    doc.emplace("stats", CountersValue(data_));
  }
  doc.emplace("pool", lang::Value(bytepool::BuffStats()));
  // Encodes doc as it stands when called. The early returns below thus still deliver "stats" and
  // "pool", only without "system".
  auto finish = [&doc] {
    std::string out;
    if (lang::error err = json::Write(out, lang::Value(doc))) LOG_ERROR(err);
    return out;
  };
  lang::Result<int64_t> mem = ReadResidentBytes();
  if (!mem) {
    LOG_ERROR(mem.error());
    return finish();
  }
  if (*mem == 0) {
    LOG_ERRORF("could not get memory info %v\n", *mem);
    return finish();
  }
  ProcessFigures figures;
  // Moves the shared CPU sample on, so "cpu" covers the time since the previous reading.
  if (lang::error err = ReadCPU(figures)) {
    LOG_ERROR(err);
    return finish();
  }
  lang::Map system;
  auto put = [&system](const char* name, int64_t v) { system.emplace(name, lang::Value(static_cast<long long>(v))); };
  put("uptime_in_ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(lang::Now() - env::GetStartTime())
          .count());
  put("cpu", figures.CPUPercent);
  put("user_in_ms", figures.UserMS);
  put("sys_in_ms", figures.SysMS);
  put("mem", *mem);
  put("goroutines", CountThreads());
  // No garbage collector or task runtime behind these: kept for readers
  // that expect the keys.
  for (const char* zero : {"objects", "stack", "mspan", "gc", "cgo_calls"}) put(zero, 0);
  // Optional because DirSize has to measure the data directory on each request. If that fails, the
  // error is logged and "store" is 0.
  if (cfg_.IncludeStorageStatsInAPI) {
    std::string data_dir = global::Env()->GetDataDir();
    lang::Result<uint64_t> size = status::DirSize(data_dir);
    if (!size) LOG_ERROR(size.error());
    put("store", size ? static_cast<int64_t>(*size) : 0);
    status::DiskStatus disk = status::DiskPartitionUsage(data_dir);
    lang::Map d;
    d.emplace("all", lang::Value(static_cast<unsigned long long>(disk.All)));
    d.emplace("used", lang::Value(static_cast<unsigned long long>(disk.Used)));
    d.emplace("free", lang::Value(static_cast<unsigned long long>(disk.Free)));
    d.emplace("available", lang::Value(static_cast<unsigned long long>(disk.Available)));
    doc.emplace("disk", lang::Value(std::move(d)));
  }
  doc.emplace("system", lang::Value(std::move(system)));
  return finish();
}

void Stats::StartDrain() {
  // Raw mode has no ring to drain, and a second call must not replace a running thread.
  if (raw_ || drain_.joinable()) return;
  drain_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "simple_stats");
    drainLoop(stop);
  });
}

void Stats::drainLoop(std::stop_token stop) {
  lang::RunGuarded(
      [&] {
        while (!stop.stop_requested()) {
          size_t remaining = 0;
          // Empties the ring without pausing; only a failed pop reaches the sleep.
          std::optional<StatItem> item = buffer_->TryPop(&remaining);
          if (item) apply(*item);
          if (item && remaining > 0) continue;
          if (item) continue;  // look again before pausing: more may have come
          // Intervals under 100 ms are replaced by 1000, so a setting of 0 cannot make the loop
          // spin; 100 itself is kept. The new value is stored, and Config reports it.
          if (flush_interval_ms_.load() < 100) flush_interval_ms_.store(1000);
          idle_sleep_(stop, flush_interval_ms_.load());
        }
      },
      [](const lang::Panic& p) { LOG_ERROR(p.Text()); });
}

// The order matters: refuse new updates, end the drain thread, apply the rest on this thread, then
// save, so the file includes what was still waiting. After a first call the thread is no longer
// joinable, so a repeated call skips the join.
void Stats::Stop() {
  closed_.store(true, std::memory_order_release);
  if (drain_.joinable()) {
    drain_.request_stop();
    drain_.join();
  }
  // Updates accepted before closing still count: apply what waits.
  if (buffer_) {
    size_t remaining = 0;
    while (std::optional<StatItem> item = buffer_->TryPop(&remaining)) apply(*item);
  }
  if (cfg_.Persist && !data_path_.empty()) save();
}

// Encoding and writing happen under the lock, so no counter changes in between. A failure of
// either is logged and not passed on, so shutdown continues.
void Stats::save() {
  std::unique_lock lock(mu_);
  lang::Result<std::string> text = json::Encode(data_);
  lang::error err = text ? util::WriteFileAtomic(util::JoinPath(data_path_, lang::ToLowerASCII(id_)), *text)
                         : text.error();
  if (err) LOG_ERROR(err);
  LOG_TRACE("save stats db,", id_);
}

CounterMap Stats::Data() const {
  std::shared_lock lock(mu_);
  return data_;
}

SimpleStatsConfig Stats::Config() const {
  SimpleStatsConfig c = cfg_;
  // Read from the atomic because the drain thread may have replaced the configured interval.
  c.FlushIntervalMS = flush_interval_ms_.load();
  return c;
}

void SimpleStatsModule::Setup() {
  // Resets to the defaults first, so values from an earlier Setup do not survive in keys the
  // section leaves out.
  cfg_ = SimpleStatsConfig{};
  (void)env::ParseConfig("stats", &cfg_);
  configured_ = true;
  if (!cfg_.Enabled) return;
  if (cfg_.Persist) {
    data_path_ = util::JoinPath(global::Env()->GetDataDir(), "stats");
    std::error_code ignored;
    // A failure is ignored here; without the directory, save later logs its write error.
    std::filesystem::create_directories(data_path_, ignored);
  }
  store_ = std::make_shared<Stats>(cfg_, data_path_);
  // Loads before the facade learns of the store, since initStats replaces the whole map and would
  // discard counts recorded earlier.
  store_->initStats("simple");
  facade::Register(store_);
  RegisterRoutes();
}

lang::error SimpleStatsModule::Start() {
  // With stats disabled Setup returns before creating store_, so Start and Stop do nothing.
  if (configured_ && cfg_.Enabled && store_) store_->StartDrain();
  return nullptr;
}

lang::error SimpleStatsModule::Stop() {
  if (configured_ && cfg_.Enabled && store_) store_->Stop();
  return nullptr;
}

void Register() { module::RegisterSystemModule(std::make_shared<SimpleStatsModule>()); }

}  // namespace framework::modules::stats
