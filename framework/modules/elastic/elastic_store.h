// File: elastic_store.h
// ElasticStore: the key-value store kept in one index of the system cluster.
// Each value is one document whose identifier is the MD5 of "bucket_key" and
// whose "content" is the value in URL-safe Base64 with padding; compressed
// values hold the 4-byte little-endian length and an LZ4 block.
//
//   auto store = std::make_shared<ElasticStore>(client, StoreConfig{true, ""});
//   if (lang::error err = store->Open()) ...     // names the index
//   kv::Register("elastic", store);
//
// Threads: after Open, any thread may call any operation; each goes straight
// to the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/core/elastic/api.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/record.h"

namespace framework::modules::elastic {

namespace kv = ::framework::core::kv;
namespace lang = ::framework::core::lang;
namespace core_elastic = ::framework::core::elastic;

// The `store` settings of the section "elastic".
struct StoreConfig {
  bool Enabled = false;
  std::string IndexName;  // empty: the ORM's index name of a Blob
};
DECLARE_RECORD(StoreConfig);

// The stored document.
struct Blob {
  std::string Content;
};
DECLARE_RECORD(Blob);

class ElasticStore final : public kv::KVStore {
 public:
  ElasticStore(std::shared_ptr<core_elastic::API> client, StoreConfig config);
  ElasticStore(const ElasticStore&) = delete;
  ElasticStore& operator=(const ElasticStore&) = delete;

  // Lists Blob among the schemas to register and fixes the index name (the
  // ORM handler must be registered when the configured name is empty).
  lang::error Open() override;
  lang::error Close() override { return nullptr; }
  lang::Result<kv::OptionalBytes> GetValue(std::string_view bucket, std::string_view key) override;
  lang::Result<kv::OptionalBytes> GetCompressedValue(std::string_view bucket, std::string_view key) override;
  lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key) override;
  lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value) override;
  lang::error AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) override;
  lang::error DeleteKey(std::string_view bucket, std::string_view key) override;
  // Expected absent: a create that fails on an existing document. Otherwise
  // the stored value is compared and replaced only if the document is still
  // the one read (if_seq_no/if_primary_term). A conflict answers false.
  lang::Result<bool> CompareAndSwap(std::string_view bucket, std::string_view key, const kv::OptionalBytes& expected,
                                    std::string_view value) override;
  // Not supported: throws lang::Panic "not implemented yet".
  void DeleteBucket(std::string_view bucket);

  // The index in use (after Open).
  std::string IndexName() const { return config_.IndexName; }

  // The document identifier of a bucket and key.
  static std::string getKey(std::string_view bucket, std::string_view key);

 private:
  std::shared_ptr<core_elastic::API> client_;
  StoreConfig config_;
};

namespace internal {
// URL- and file-name-safe Base64 with padding.
std::string EncodeURLBase64(std::string_view bytes);
lang::Result<std::string> DecodeURLBase64(std::string_view text);
}  // namespace internal

}  // namespace framework::modules::elastic
