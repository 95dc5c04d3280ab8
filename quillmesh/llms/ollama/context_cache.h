// File: context_cache.h
// A small cache that tells whether the same conversation was sent to a
// model before, and how many prompt tokens it then took. The Ollama model
// reads it from the call options' metadata ("context_cache") and only
// reports from it; it never changes what is sent.
//
//   auto cache = std::make_shared<ollama::ContextCache>(100, lang::Duration::Minutes(10));
//   auto opt = [cache](llms::CallOptions& o) { o.Metadata["context_cache"] = ollama::ContextCacheValue(cache); };
//   llm.GenerateContent(ctx, messages, {opt});   // "CacheHit" in the generation info
//
// Get and Put may be called from any thread; each holds the cache's lock
// for its whole change (a lookup updates the entry it finds).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/content.h"

namespace quillmesh::llms::ollama {

namespace lang = framework::core::lang;

struct CacheEntry {
  // The conversation as it was stored (a copy shared by the entry's readers).
  std::shared_ptr<const std::vector<MessageContent>> Messages;
  int ContextTokens = 0;  // prompt tokens reported when the entry was made
  lang::Time CreatedAt;
  lang::Time LastAccessed;
  int AccessCount = 0;  // 1 on creation
};

class ContextCache {
 public:
  // Where the cache reads the time; the system clock unless a test gives one.
  using Clock = std::function<lang::Time()>;

  // At most `max_entries` entries (0 or less behaves as 1), each found for
  // `ttl` after it was stored.
  ContextCache(int max_entries, lang::Duration ttl, Clock clock = {});
  ContextCache(const ContextCache&) = delete;
  ContextCache& operator=(const ContextCache&) = delete;

  // The entry of this conversation while it is younger than the lifetime
  // (its access time and count are updated); nullopt otherwise. Expired
  // entries stay until a Put evicts them.
  std::optional<CacheEntry> Get(const std::vector<MessageContent>& messages);
  // Stores the conversation with its prompt token count, replacing an entry
  // of the same conversation. A full cache first drops its expired entries
  // and then, if still full, the one used longest ago.
  void Put(const std::vector<MessageContent>& messages, int tokens);
  size_t Size() const;

  // The first 16 lower-case hexadecimal characters of the SHA-256 over each
  // message's role followed by its text parts (other parts skipped).
  static std::string Key(const std::vector<MessageContent>& messages);

 private:
  void EvictLocked(lang::Time now);

  const size_t max_size_;
  const lang::Duration ttl_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, CacheEntry> entries_;
};

// A cache for the metadata key "context_cache" (%T "*ollama.ContextCache").
lang::Value ContextCacheValue(std::shared_ptr<ContextCache> cache);
// The cache `v` carries when ContextCacheValue made it, else null.
ContextCache* ContextCacheFrom(const lang::Value& v);

}  // namespace quillmesh::llms::ollama
