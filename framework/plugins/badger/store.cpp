/*
 * Keeps a key-value store in one RocksDB database, on disk or in a memory environment, with large
 * values in blob files. Open turns the configuration into RocksDB options and hands the opened
 * database to Impl. Calls that use the database hold the state lock shared and check that db is
 * still set, while Close takes it exclusively and clears db. Writers also take the writes mutex,
 * always after the state lock. Close flushes and empties level 0 before it lets the database go.
 */
#include "framework/plugins/badger/store.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::plugins::badger {

namespace {

namespace fs = std::filesystem;

lang::error StatusError(const rocksdb::Status& s) { return lang::NewError(s.ToString()); }

// RocksDB's messages in the program log, at their own level, in debug mode
// only; otherwise dropped (the engine then writes no LOG file either).
class BadgerLogger final : public rocksdb::Logger {
 public:
  explicit BadgerLogger(bool debug)
      : rocksdb::Logger(debug ? rocksdb::InfoLogLevel::DEBUG_LEVEL : rocksdb::InfoLogLevel::HEADER_LEVEL),
        debug_(debug) {}

  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }

  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    // HEADER_LEVEL ranks above the error levels, so header messages still get past the level
    // filter; this check drops them too.
    if (!debug_) return;
    std::string text = "[badger] " + Format(format, ap);
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL:
        LOG_DEBUG(text);
        break;
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        LOG_WARN(text);
        break;
      case rocksdb::InfoLogLevel::ERROR_LEVEL:
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        LOG_ERROR(text);
        break;
      default:
        LOG_INFO(text);
        break;
    }
  }

 private:
  static std::string Format(const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    // The first pass only measures. It uses up the argument list it is given, so it gets a copy
    // and the real one is left for the second pass.
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return "";
    // One byte more than the text for the terminating zero that vsnprintf writes; the resize below
    // removes it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
    return out;
  }

  bool debug_;
};

// A setting of 0 or less keeps RocksDB's own default.
template <class T, class V>
void SetPositive(T& target, V value) {
  if (value > 0) target = static_cast<T>(value);
}

rocksdb::Options MakeOptions(const Config& cfg, bool debug, rocksdb::Env* env) {
  rocksdb::Options o;
  o.create_if_missing = true;
  // The options only borrow the environment, so it must live as long as the database. Null keeps
  // the default one.
  if (env != nullptr) o.env = env;
  o.info_log = std::make_shared<BadgerLogger>(debug);
  o.info_log_level = debug ? rocksdb::InfoLogLevel::DEBUG_LEVEL : rocksdb::InfoLogLevel::HEADER_LEVEL;
  SetPositive(o.write_buffer_size, cfg.MemTableSize);
  SetPositive(o.max_write_buffer_number, cfg.NumMemtables);
  SetPositive(o.level0_file_num_compaction_trigger, cfg.NumLevelZeroTables);
  // RocksDB raises the stop trigger to the slowdown trigger when it is
  // lower; both at the stall count keeps the configured stall.
  SetPositive(o.level0_slowdown_writes_trigger, cfg.NumLevelZeroTablesStall);
  SetPositive(o.level0_stop_writes_trigger, cfg.NumLevelZeroTablesStall);
  o.enable_blob_files = true;
  // Zero is a real setting here, sending values of every size to blob files, so only a negative
  // threshold keeps RocksDB's default.
  if (cfg.ValueThreshold >= 0) o.min_blob_size = static_cast<uint64_t>(cfg.ValueThreshold);
  SetPositive(o.blob_file_size, cfg.ValueLogFileSize);
  o.compression = rocksdb::kNoCompression;
  o.bottommost_compression = rocksdb::kNoCompression;
  o.blob_compression_type = rocksdb::kNoCompression;
  return o;
}

}  // namespace

struct Store::Impl {
  std::string dir;
  rocksdb::WriteOptions write;
  std::unique_ptr<rocksdb::Env> memEnv;  // memory mode; outlives db
  // Shared by every call, exclusive for Close (db is null afterwards).
  std::shared_mutex state;
  // Declared after memEnv because members are destroyed in reverse order: the database must go
  // before the environment it runs on.
  std::unique_ptr<rocksdb::DB> db;
  // Taken by every write, so CompareAndSwap is atomic against them.
  std::mutex writes;

  lang::error Closed() const { return lang::Errorf("badger database [%v] is closed", dir); }

  // The caller holds the state lock and has checked db. A missing key is a successful result with
  // an empty OptionalBytes, not an error.
  lang::Result<kv::OptionalBytes> GetLocked(std::string_view key) {
    std::string value;
    rocksdb::Status s = db->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return kv::OptionalBytes{};
    if (!s.ok()) return lang::Fail(StatusError(s));
    return kv::OptionalBytes{std::move(value)};
  }

  // The caller holds both locks and has checked db; CompareAndSwap calls this with the writes
  // mutex already taken, so it must not lock again.
  lang::error PutLocked(std::string_view key, std::string_view value) {
    rocksdb::Status s =
        db->Put(write, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
    return s.ok() ? nullptr : StatusError(s);
  }

  // Moves the level-0 tables into level 1, so the next open has none to
  // merge. Automatic compactions are stopped first (a table they hold
  // cannot be compacted by hand) and those under way are waited for.
  lang::error CompactLevelZero() {
    // The change does not outlast this database object, as Open passes a fresh set of options.
    rocksdb::Status s = db->SetOptions({{"disable_auto_compactions", "true"}});
    if (!s.ok()) return StatusError(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t running = 0;
    // Close holds the state lock exclusively during this wait, so other calls can block for up to
    // the 60 seconds of the deadline.
    while (db->GetIntProperty("rocksdb.num-running-compactions", &running) && running > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return lang::Errorf("badger database [%v]: compactions still running at close", dir);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rocksdb::ColumnFamilyMetaData meta;
    db->GetColumnFamilyMetaData(&meta);
    if (meta.levels.empty()) return nullptr;
    std::vector<std::string> files;
    for (const rocksdb::SstFileMetaData& f : meta.levels[0].files) files.push_back(f.name);
    // Nothing to move, or no level 1 to move it to.
    if (files.empty() || meta.levels.size() < 2) return nullptr;
    s = db->CompactFiles(rocksdb::CompactionOptions(), files, 1);
    return s.ok() ? nullptr : StatusError(s);
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A destructor cannot report the error, so it is dropped. After an explicit Close this call finds
// db null and does nothing.
Store::~Store() { (void)Close(); }

lang::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir, const Config& cfg, bool debug) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->write.sync = cfg.SyncWrites;
  if (cfg.InMemory) {
    // The memory environment holds the files, so dir serves as a name inside it and no directory
    // is made on disk.
    impl->memEnv.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
  } else {
    // RocksDB makes the store's own directory only, not its parents.
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (ec) return lang::Fail(lang::Errorf("mkdir %s: %s", fs::path(dir).parent_path().string(), ec.message()));
  }
  rocksdb::Options options = MakeOptions(cfg, debug, impl->memEnv.get());
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &db);
  if (!s.ok()) return lang::Fail(StatusError(s));
  // RocksDB hands back a raw pointer; Impl owns it from here.
  impl->db.reset(db);
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

const std::string& Store::Dir() const { return impl_->dir; }

lang::Result<kv::OptionalBytes> Store::Get(std::string_view key) {
  // Held until the read is done, so Close cannot destroy the database in the middle of it.
  std::shared_lock state(impl_->state);
  if (!impl_->db) return lang::Fail(impl_->Closed());
  return impl_->GetLocked(key);
}

lang::error Store::Put(std::string_view key, std::string_view value) {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return impl_->Closed();
  std::lock_guard writes(impl_->writes);
  return impl_->PutLocked(key, value);
}

lang::error Store::Delete(std::string_view key) {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return impl_->Closed();
  std::lock_guard writes(impl_->writes);
  // RocksDB reports success for a key that does not exist, so deleting twice is no error.
  rocksdb::Status s = impl_->db->Delete(impl_->write, rocksdb::Slice(key.data(), key.size()));
  return s.ok() ? nullptr : StatusError(s);
}

lang::Result<bool> Store::CompareAndSwap(std::string_view key, const kv::OptionalBytes& expected,
                                         std::string_view value) {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return lang::Fail(impl_->Closed());
  // Covers both the read and the write. If two callers swap "a" for "b" at once, the first gets
  // true and the second then reads "b" and gets false.
  std::lock_guard writes(impl_->writes);
  lang::Result<kv::OptionalBytes> current = impl_->GetLocked(key);
  if (!current) return lang::Fail(current.error());
  if (*current != expected) return false;
  if (lang::error err = impl_->PutLocked(key, value)) return lang::Fail(err);
  return true;
}

// Visits keys in RocksDB's order over the view taken when the iterator was made, so later writes
// do not show up. The key view is valid only during the callback, and returning false ends the
// walk without an error. The callback must not call Close, which would wait for the shared lock
// held here.
lang::error Store::ForEach(const std::function<bool(std::string_view key, size_t value_size)>& fn) {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return impl_->Closed();
  // Declared after the lock, so it is released first; an iterator must not outlive its database.
  std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice k = it->key();
    if (!fn(std::string_view(k.data(), k.size()), it->value().size())) break;
  }
  // Valid also turns false on a read error, so only the status tells a failure from the end of the
  // keys.
  rocksdb::Status s = it->status();
  return s.ok() ? nullptr : StatusError(s);
}

lang::Result<double> Store::BlobGarbageRatio() {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return lang::Fail(impl_->Closed());
  uint64_t live = 0, garbage = 0;
  if (!impl_->db->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileSize, &live) ||
      !impl_->db->GetIntProperty(rocksdb::DB::Properties::kLiveBlobFileGarbageSize, &garbage)) {
    return lang::Fail(lang::Errorf("badger database [%v] has no blob file properties", impl_->dir));
  }
  // Without blob files the division would be 0/0. With 400 bytes of blob files, 100 of them
  // garbage, the result is 0.25.
  if (live == 0) return 0.0;
  return static_cast<double>(garbage) / static_cast<double>(live);
}

lang::error Store::CollectBlobGarbage() {
  std::shared_lock state(impl_->state);
  if (!impl_->db) return impl_->Closed();
  rocksdb::CompactRangeOptions o;
  // Bottommost tables are rewritten even when they need no compaction, since they too can refer to
  // blob files with garbage.
  o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  o.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  // A cutoff of 1.0 makes blob files of every age eligible, not just the oldest share.
  o.blob_garbage_collection_age_cutoff = 1.0;
  // Null bounds cover the whole key range. The shared lock lets reads and writes go on meanwhile,
  // but Close has to wait.
  rocksdb::Status s = impl_->db->CompactRange(o, nullptr, nullptr);
  return s.ok() ? nullptr : StatusError(s);
}

// Waits for running calls, then shuts down and returns the first error met. A failed step does not
// stop the database from being closed, and a second call returns null.
lang::error Store::Close() {
  std::unique_lock state(impl_->state);
  if (!impl_->db) return nullptr;
  lang::error first;
  // Turns what is still in memory into level-0 tables, so it must come before CompactLevelZero,
  // which then moves them too.
  rocksdb::Status s = impl_->db->Flush(rocksdb::FlushOptions());
  if (!s.ok()) first = StatusError(s);
  if (!first) first = impl_->CompactLevelZero();
  s = impl_->db->Close();
  if (!s.ok() && !first) first = StatusError(s);
  // Done even after an error: a null db is what makes later calls answer that the store is closed.
  impl_->db.reset();
  return first;
}

// A false answer may be outdated at once, as another thread can close the store after the lock is
// released.
bool Store::Closed() {
  std::shared_lock state(impl_->state);
  return impl_->db == nullptr;
}

}  // namespace framework::plugins::badger
