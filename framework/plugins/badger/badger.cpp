/*
 * Implements a key-value store, and a key filter on top of it, over one Store per bucket that is
 * opened on first use. An operation finds its store with GetOrInitBucket, forms the stored key
 * with JoinKey and leaves the work to the store; the compressing forms wrap AddValue and GetValue.
 * Setup or SetupWith must come before Start, since Start and Stop do nothing on an unconfigured or
 * disabled module. Where both locks are needed, openMu is taken before storesMu, and new code must
 * keep that order.
 */
#include "framework/plugins/badger/badger.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "framework/core/api/handler.h"
#include "framework/core/api/registration.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/files.h"
#include "framework/core/util/json.h"
#include "framework/plugins/badger/key_stats.h"
#include "framework/plugins/badger/lz4_block.h"
#include "framework/plugins/badger/store.h"

namespace framework::plugins::badger {

namespace {

namespace api = framework::core::api;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace stats = framework::core::stats;
namespace util = framework::core::util;

constexpr const char* kDefaultBucket = "default";
// What Add stores for a filter key. Exists tests only for presence and does not look at it.
constexpr const char* kFilterValue = "0";

// Counts under the module's name: bucket "b" with "::add" increments "b::add".
void Count(std::string_view bucket, std::string_view counter) {
  stats::Increment(kModuleName, {std::string(bucket) + std::string(counter)});
}

// Bucket names become directories under the store root.
lang::error CheckBucketName(std::string_view bucket) {
  // An empty name or "." would stand for the root itself, a slash or ".." could lead out of it,
  // and a NUL would end the path early in system calls. The ".." test looks for a substring, so
  // "a..b" is refused too.
  if (bucket.empty() || bucket == "." || bucket.find('/') != std::string_view::npos ||
      bucket.find("..") != std::string_view::npos || bucket.find('\0') != std::string_view::npos) {
    return lang::Errorf("invalid bucket name [%v]", bucket);
  }
  return nullptr;
}

}  // namespace

struct Module::Impl {
  Config cfg;
  bool configured = false;
  // Atomic because Start and Stop write it while operations on other threads read it.
  std::atomic<bool> closed{false};

  // Bucket name to its store; stores are opened under openMu, once each.
  std::shared_mutex storesMu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores;
  // Held for the whole of an open, so that storesMu need not be: lookups of other buckets go on
  // while a store is being opened.
  std::mutex openMu;
  std::shared_ptr<Store> defaultStore;

  std::mutex checkThenAddMu;

  std::string JoinKey(std::string_view bucket, std::string_view key) const {
    // In single-bucket mode bucket "b" and key "k" give "b,k", otherwise just "k". Data written in
    // one mode is not found in the other, so the mode must not change over existing stores.
    if (!cfg.SingleBucketMode) return std::string(key);
    std::string out;
    out.reserve(bucket.size() + 1 + key.size());
    out.append(bucket).append(",").append(key);
    return out;
  }

  void FillDefaultPath() {
    // Does nothing once a path is set, so SetupWith, Open and GetOrInitBucket can each call it,
    // and a store can be opened even without a setup.
    if (cfg.Path.empty()) cfg.Path = util::JoinPath(global::Env()->GetDataDir(), "badger");
  }

  // Copies the entries so that callers can do slow work on the stores without holding storesMu.
  // The shared pointers keep a store alive even if Open erases it meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<Store>>> Snapshot() {
    std::shared_lock lock(storesMu);
    return {stores.begin(), stores.end()};
  }

  // The bucket's store, opened on first use. An open failure is raised.
  lang::Result<std::shared_ptr<Store>> GetOrInitBucket(std::string_view bucket) {
    if (lang::error err = CheckBucketName(bucket)) return lang::Fail(err);
    {
      std::shared_lock lock(storesMu);
      auto it = stores.find(bucket);
      if (it != stores.end()) return it->second;
    }
    std::lock_guard open(openMu);
    {
      // Looked up again because another thread may have opened the bucket while this one waited
      // for openMu; without this, the same directory would be opened twice.
      std::shared_lock lock(storesMu);
      auto it = stores.find(bucket);
      if (it != stores.end()) return it->second;
    }
    LOG_DEBUGF("init badger database [%v]", bucket);
    FillDefaultPath();
    lang::Result<std::shared_ptr<Store>> store =
        Store::Open(util::JoinPath(cfg.Path, bucket), cfg, global::Env()->IsDebug.load());
    // Nothing has entered the map at this point, so the next call for the bucket tries to open it
    // again.
    if (!store) throw lang::Panic(store.error());
    Count(bucket, "::init");
    std::unique_lock lock(storesMu);
    stores.emplace(std::string(bucket), *store);
    return *store;
  }
};

Module::Module() : impl_(std::make_shared<Impl>()) {}

Module::~Module() { (void)Close(); }

// ---- module ----

void Module::Setup() {
  Config cfg;
  lang::Result<bool> found = env::ParseConfig(kModuleName, &cfg);
  // If the error is tolerated, the setup goes on with whatever `cfg` holds after the failed read.
  if (!found) {
    std::shared_ptr<core::config::SystemConfig> system = global::Env()->GetSystemConfig();
    if (system && system->Configs.PanicOnConfigError) throw lang::Panic(found.error());
  }
  SetupWith(std::move(cfg));
}

void Module::SetupWith(Config cfg) {
  impl_->cfg = std::move(cfg);
  impl_->FillDefaultPath();
  impl_->configured = true;
  if (!impl_->cfg.Enabled) return;
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the module, so an
  // enabled module must be created with make_shared or the like.
  filter::Register(kModuleName, shared_from_this());
  kv::Register(kModuleName, shared_from_this());
  // The route holds only a weak pointer: the API tables do not keep the module alive, and a
  // request that comes after its end is answered by Error404.
  std::weak_ptr<Module> self = weak_from_this();
  api::HandleAPIMethod(api::GET, "/badger/stats",
                       [self](api::httpserver::ResponseWriter& w, api::httpserver::Request& r, const api::router::Params&) {
                         std::shared_ptr<Module> m = self.lock();
                         if (!m) return api::Error404(w);
                         const std::string body = m->KeyStatsJSON(api::GetIntOrDefault(r, "size", 10),
                                                                  api::GetParameterOrDefault(r, "sort", "size"));
                         w.Header().Set("Content-Type", "application/json");
                         api::WriteBytes(w, body, 200);
                       });
}

Config Module::GetConfig() const { return impl_->cfg; }

lang::error Module::Start() {
  if (!impl_->configured || !impl_->cfg.Enabled) return nullptr;
  impl_->closed = false;
  return Open();
}

lang::error Module::Stop() {
  if (!impl_->configured || !impl_->cfg.Enabled) return nullptr;
  // Set before the stores are closed, so that new reads and writes are turned away first. A call
  // that has already passed the check still reaches its store.
  impl_->closed = true;
  lang::error err = Close();
  if (err) LOG_ERRORF("failed to close badger: %v", err);
  return err;
}

// ---- KVStore ----

lang::error Module::Open() {
  Impl& m = *impl_;
  {
    // Stores closed by an earlier Stop open again when next used.
    std::lock_guard open(m.openMu);
    m.FillDefaultPath();
    std::unique_lock lock(m.storesMu);
    // Erasing needs both locks: openMu keeps openings out and storesMu keeps lookups out. With the
    // closed entry gone, GetOrInitBucket misses and opens a fresh store; stores still open stay in
    // the map.
    std::erase_if(m.stores, [](const auto& entry) { return entry.second->Closed(); });
  }
  // The block above must have ended here, because GetOrInitBucket locks openMu itself and a
  // std::mutex is not recursive.
  if (m.cfg.SingleBucketMode) {
    lang::Result<std::shared_ptr<Store>> store = m.GetOrInitBucket(kDefaultBucket);
    if (!store) return store.error();
    m.defaultStore = *store;
  }
  if (m.cfg.ValueLogGCEnabled) {
    // Weak, so that the registered job does not keep the module alive; once the module is gone, a
    // run does nothing.
    std::weak_ptr<Module> self = weak_from_this();
    global::RegisterBackgroundCallback(global::BackgroundTask{
        .Tag = "badger_gc",
        .Func =
            [self] {
              if (std::shared_ptr<Module> module = self.lock()) module->RunValueLogGC();
            },
        .Interval = lang::Duration::Seconds(m.cfg.ValueLogGCIntervalInSeconds),
        .InitialDelay = lang::Duration(),
    });
  }
  return nullptr;
}

lang::error Module::Close() {
  lang::error first;
  // A failure does not end the loop, so the remaining stores are closed as well. The entries stay
  // in the map, which is why some operations after Stop meet a closed store.
  for (const auto& [bucket, store] : impl_->Snapshot()) {
    if (lang::error err = store->Close(); err && !first) first = err;
  }
  return first;
}

lang::error Module::AddValue(std::string_view bucket, std::string_view key, std::string_view value) {
  if (impl_->closed) return lang::NewError("module closed");
  Count(bucket, "::add");
  lang::Result<std::shared_ptr<Store>> store = impl_->GetOrInitBucket(bucket);
  if (!store) return store.error();
  return (*store)->Put(impl_->JoinKey(bucket, key), value);
}

lang::error Module::AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) {
  Count(bucket, "::add_compress");
  lang::Result<std::string> packed = EncodeLZ4Block(value);
  if (!packed) {
    LOG_ERROR("Failed to encode:", packed.error());
    return packed.error();
  }
  // AddValue makes the closed check, so on a stopped module the value is compressed first and then
  // refused. The call is counted as "::add" there too.
  return AddValue(bucket, key, *packed);
}

lang::Result<kv::OptionalBytes> Module::GetValue(std::string_view bucket, std::string_view key) {
  if (impl_->closed) return lang::Fail(lang::NewError("module closed"));
  Count(bucket, "::get");
  lang::Result<std::shared_ptr<Store>> store = impl_->GetOrInitBucket(bucket);
  if (!store) return lang::Fail(store.error());
  return (*store)->Get(impl_->JoinKey(bucket, key));
}

lang::Result<kv::OptionalBytes> Module::GetCompressedValue(std::string_view bucket, std::string_view key) {
  lang::Result<kv::OptionalBytes> packed = GetValue(bucket, key);
  // An error and a missing key are both passed on as they are; only a value that was found is
  // counted and decoded.
  if (!packed || !packed->has_value()) return packed;
  Count(bucket, "::get_compress");
  lang::Result<std::string> value = DecodeLZ4Block(**packed);
  if (!value) {
    LOG_ERROR("Failed to decode:", value.error());
    return lang::Fail(value.error());
  }
  return kv::OptionalBytes{std::move(*value)};
}

lang::Result<bool> Module::ExistsKey(std::string_view bucket, std::string_view key) {
  Count(bucket, "::exists");
  // Exists turns its failures into false, so the result returned here does not carry an error.
  return Exists(bucket, key);
}

lang::error Module::DeleteKey(std::string_view bucket, std::string_view key) {
  Count(bucket, "::delete");
  return Delete(bucket, key);
}

lang::Result<bool> Module::CompareAndSwap(std::string_view bucket, std::string_view key,
                                          const kv::OptionalBytes& expected, std::string_view value) {
  if (impl_->closed) return lang::Fail(lang::NewError("module closed"));
  lang::Result<std::shared_ptr<Store>> store = impl_->GetOrInitBucket(bucket);
  if (!store) return lang::Fail(store.error());
  return (*store)->CompareAndSwap(impl_->JoinKey(bucket, key), expected, value);
}

// ---- Filter ----

bool Module::Exists(std::string_view bucket, std::string_view key) {
  Count(bucket, "::exists");
  lang::Result<std::shared_ptr<Store>> store = impl_->GetOrInitBucket(bucket);
  if (!store) return false;
  lang::Result<kv::OptionalBytes> value = (*store)->Get(impl_->JoinKey(bucket, key));
  return value && value->has_value();
}

lang::error Module::Add(std::string_view bucket, std::string_view key) { return AddValue(bucket, key, kFilterValue); }

lang::error Module::Delete(std::string_view bucket, std::string_view key) {
  Count(bucket, "::delete");
  lang::Result<std::shared_ptr<Store>> store = impl_->GetOrInitBucket(bucket);
  if (!store) return store.error();
  return (*store)->Delete(impl_->JoinKey(bucket, key));
}

lang::Result<bool> Module::CheckThenAdd(std::string_view bucket, std::string_view key) {
  // The lock spans the lookup and the add; without it two callers could both find the key missing.
  // True means that the key was there before, false that this call added it. A failed lookup looks
  // like a missing key and goes on to the add.
  std::lock_guard lock(impl_->checkThenAddMu);
  if (Exists(bucket, key)) return true;
  if (lang::error err = Add(bucket, key)) return lang::Fail(err);
  return false;
}

// ---- maintenance ----

std::string Module::KeyStatsJSON(int size, std::string_view sort) {
  const std::string order(sort);
  KeyStatsReply reply;
  std::vector<KeyStats> joined;
  // Each store's list is cut to `size` before the lists are joined and cut again. That loses
  // nothing, since a key among the overall first `size` is also among the first `size` of its own
  // store. With size 1, sizes 5 and 1 in one store and 3 in another leave 5 and 3, then 5.
  for (const auto& [bucket, store] : impl_->Snapshot()) {
    std::map<std::string, KeyStats, std::less<>> keys;
    lang::error err = store->ForEach([&](std::string_view key, size_t valueSize) {
      auto it = keys.find(key);
      // A key met again in the walk adds to its entry instead of making a second one.
      if (it == keys.end()) it = keys.emplace(std::string(key), KeyStats{std::string(key), 0, 0}).first;
      it->second.Count++;
      it->second.Size += static_cast<int64_t>(valueSize);
      return true;
    });
    // A store that fails is left out altogether: the keys gathered before the failure count
    // neither in the total nor in the hits.
    if (err) {
      LOG_ERRORF("failed to get badger stats: %v", err);
      continue;
    }
    std::vector<KeyStats> top;
    top.reserve(keys.size());
    for (auto& [key, entry] : keys) top.push_back(std::move(entry));
    // Taken before the cut, so the total includes keys that are not listed.
    reply.Total += static_cast<int64_t>(top.size());
    SortAndCut(top, order, size);
    joined.insert(joined.end(), std::make_move_iterator(top.begin()), std::make_move_iterator(top.end()));
  }
  SortAndCut(joined, order, size);
  if (!joined.empty()) reply.TopHits = std::move(joined);
  return util::MustToJSONBytes(reply);
}

void Module::RunValueLogGC() {
  // At a threshold of 0.5 a store with a garbage share of 0.6 is collected and one with 0.4 is
  // not. A share of 0 is skipped even at a threshold of 0.
  const double threshold = impl_->cfg.ValueLogGCDiscardRatio;
  for (const auto& [bucket, store] : impl_->Snapshot()) {
    // Stop leaves closed stores in the map, and a pass can still come after it.
    if (store->Closed()) continue;
    lang::Result<double> ratio = store->BlobGarbageRatio();
    if (!ratio) {
      LOG_ERRORF("running value log gc failed: %v", ratio.error());
      continue;
    }
    // No garbage: nothing could be cleaned up, which is not reported.
    if (*ratio <= 0 || *ratio < threshold) continue;
    if (lang::error err = store->CollectBlobGarbage()) LOG_ERRORF("running value log gc failed: %v", err);
  }
}

void Register() { module::RegisterModuleWithPriority(std::make_shared<Module>(), kModulePriority); }

// The tags are the setting names in the `badger` section, and some differ from the field: InMemory
// is read from "memory_mode". Changing a tag changes what existing configurations mean.
DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (SingleBucketMode, R"(config:"single_bucket_mode")"),
  (Path, R"(config:"path")"),
  (InMemory, R"(config:"memory_mode")"),
  (SyncWrites, R"(config:"sync_writes")"),
  (MemTableSize, R"(config:"mem_table_size")"),
  (ValueLogFileSize, R"(config:"value_log_file_size")"),
  (ValueThreshold, R"(config:"value_threshold")"),
  (ValueLogMaxEntries, R"(config:"value_log_max_entries")"),
  (NumMemtables, R"(config:"num_mem_tables")"),
  (NumLevelZeroTables, R"(config:"num_level0_tables")"),
  (NumLevelZeroTablesStall, R"(config:"num_level0_tables_stall")"),
  (ValueLogGCEnabled, R"(config:"value_log_gc_enabled")"),
  (ValueLogGCDiscardRatio, R"(config:"value_log_gc_discard_ratio")"),
  (ValueLogGCIntervalInSeconds, R"(config:"value_log_gc_interval_in_seconds")"));

}  // namespace framework::plugins::badger
