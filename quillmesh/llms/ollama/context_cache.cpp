/*
 * Remembers conversations under a hash of their roles and texts, with a lifetime and a size limit.
 * Get and Put work out the key before taking the lock, then read the clock and change the map
 * under it. Put makes room through EvictLocked, which relies on the lock already being held. Two
 * helpers carry a shared cache through call metadata and find it again.
 */
#include "quillmesh/llms/ollama/context_cache.h"

#include <chrono>

#include "framework/core/lang/clock.h"
#include "framework/core/util/cert/crypto.h"
#include "quillmesh/llms/options.h"

namespace quillmesh::llms::ollama {

namespace {
// Metadata values are const; the handle is, the cache behind it is not.
struct CacheHandle {
  std::shared_ptr<ContextCache> cache;
};
}  // namespace

// The floor of 1 also means EvictLocked never looks for the oldest entry in an empty map.
ContextCache::ContextCache(int max_entries, lang::Duration ttl, Clock clock)
    : max_size_(max_entries > 0 ? static_cast<size_t>(max_entries) : 1),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : Clock(&lang::Now)) {}

std::string ContextCache::Key(const std::vector<MessageContent>& messages) {
  std::string bytes;
  for (const MessageContent& m : messages) {
    bytes += m.Role;
    for (const ContentPart& p : m.Parts) {
      if (const auto* t = std::get_if<TextContent>(&p)) bytes += t->Text;
    }
  }
  return framework::core::util::cert::SHA256digestString(bytes).substr(0, 16);
}

std::optional<CacheEntry> ContextCache::Get(const std::vector<MessageContent>& messages) {
  const std::string key = Key(messages);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const lang::Time now = clock_();
  CacheEntry& e = it->second;
  // Age counts from creation, so hits do not prolong it. With 60 s, an entry made at 1000 is found
  // at 1060 but not at 1061.
  if (now - e.CreatedAt > ttl_.ToChrono()) return std::nullopt;
  e.LastAccessed = now;
  ++e.AccessCount;
  return e;
}

void ContextCache::Put(const std::vector<MessageContent>& messages, int tokens) {
  const std::string key = Key(messages);
  // Copied before locking to keep the locked part short.
  auto stored = std::make_shared<const std::vector<MessageContent>>(messages);
  std::lock_guard lock(mu_);
  const lang::Time now = clock_();
  if (entries_.size() >= max_size_) EvictLocked(now);
  entries_[key] = CacheEntry{std::move(stored), tokens, now, now, 1};
}

void ContextCache::EvictLocked(lang::Time now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.CreatedAt > ttl_.ToChrono(); });
  if (entries_.size() < max_size_) return;
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // On equal times the entry with the smaller key is dropped.
    if (it->second.LastAccessed < oldest->second.LastAccessed) oldest = it;
  }
  entries_.erase(oldest);
}

size_t ContextCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

lang::Value ContextCacheValue(std::shared_ptr<ContextCache> cache) {
  return NativeMetadata<CacheHandle>(std::make_shared<const CacheHandle>(CacheHandle{std::move(cache)}),
                                     "*ollama.ContextCache");
}

// The pointer owns nothing, so the cache must be kept alive by another holder while it is used.
ContextCache* ContextCacheFrom(const lang::Value& v) {
  const CacheHandle* h = NativeMetadataAs<CacheHandle>(v);
  return h ? h->cache.get() : nullptr;
}

}  // namespace quillmesh::llms::ollama
