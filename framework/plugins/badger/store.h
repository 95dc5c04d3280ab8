// File: store.h
// Store: the on-disk database of one bucket (RocksDB behind a pimpl, so
// that its headers stay in store.cpp). Values of at least `value_threshold`
// bytes go to blob files, the rest stay in the sorted tables; a store opened
// in memory mode keeps everything in RocksDB's in-memory environment.
//
//   lang::Result<std::shared_ptr<Store>> s = Store::Open(dir, cfg);
//   (*s)->Put("default,k", "v");
//   lang::Result<kv::OptionalBytes> v = (*s)->Get("default,k");
//   (*s)->Close();                      // compacts level 0 first
//
// Every method may be called from any thread. Writes (Put, Delete,
// CompareAndSwap) take one lock of the store, so a compare-and-swap is
// atomic against every other write of the bucket; reads take none. After
// Close every call answers "badger database [%v] is closed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/error.h"
#include "framework/plugins/badger/config.h"

namespace framework::plugins::badger {

namespace kv = framework::core::kv;
namespace lang = framework::core::lang;

class Store {
 public:
  // Opens (creating when missing) the database in `dir` with the settings
  // of `cfg`; in debug mode (`debug`) RocksDB's messages go to the program
  // log, otherwise it logs nothing.
  static lang::Result<std::shared_ptr<Store>> Open(const std::string& dir, const Config& cfg, bool debug);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The directory the store was opened in.
  const std::string& Dir() const;

  // The value of the key; absent when it has none.
  lang::Result<kv::OptionalBytes> Get(std::string_view key);
  lang::error Put(std::string_view key, std::string_view value);
  // A missing key is no failure.
  lang::error Delete(std::string_view key);
  // When the current value equals `expected` (absent: no entry), stores
  // `value` and answers true; otherwise changes nothing and answers false.
  lang::Result<bool> CompareAndSwap(std::string_view key, const kv::OptionalBytes& expected, std::string_view value);

  // Visits every key with the size of its value, in key order, until `fn`
  // answers false.
  lang::error ForEach(const std::function<bool(std::string_view key, size_t value_size)>& fn);

  // The share of garbage in the blob files (0 without blob files).
  lang::Result<double> BlobGarbageRatio();
  // Rewrites the blob files by a full compaction with blob garbage
  // collection forced.
  lang::error CollectBlobGarbage();

  // Flushes, compacts level 0 and closes; a second Close does nothing.
  lang::error Close();
  bool Closed();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::plugins::badger
