#include "framework/core/lang/node_region.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

namespace framework::core::lang {

namespace internal {

// A chunk's count of live blocks starts at kOpen, so that it cannot reach 0
// while its region may still cut blocks from it; retiring the chunk takes
// kOpen back less the blocks that were cut.
struct NodeChunk {
  std::atomic<int64_t> live;
  std::size_t bytes;  // the whole chunk, this header included
};

}  // namespace internal

namespace {

using Chunk = internal::NodeChunk;

constexpr int64_t kOpen = int64_t{1} << 62;
constexpr std::size_t kWord = 8;  // the word in front of each block: its Chunk, or null
constexpr std::size_t kChunkHeader = (sizeof(Chunk) + kWord - 1) / kWord * kWord;
// Blocks above this size (none of the node kinds) go to operator new.
constexpr std::size_t kMaxRegionBlock = 1024;
// A region's first chunk: this many bytes per byte of text, within the
// bounds below; each further chunk doubles, up to kMaxChunk.
constexpr std::size_t kChunkPerDocumentByte = 4;
constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kFirstChunkMax = 256 << 10;
constexpr std::size_t kMaxChunk = 1 << 20;

// Freed chunks of at least kCachedChunkMin bytes wait here, up to
// kNodeChunkCacheBytes in all, for the next regions: taking a large chunk from
// malloc means fresh pages from the kernel (and their zeroing) for every
// document, and giving it back returns them.
constexpr std::size_t kCachedChunkMin = 64 << 10;

class ChunkCache {
 public:
  void* Take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->bytes == bytes) {
        void* p = it->at;
        *it = free_.back();
        free_.pop_back();
        kept_ -= bytes;
        return p;
      }
    }
    return nullptr;
  }
  std::size_t Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  bool Keep(void* p, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (kept_ + bytes > kNodeChunkCacheBytes) return false;
    free_.push_back({p, bytes});
    kept_ += bytes;
    return true;
  }

 private:
  struct Free {
    void* at;
    std::size_t bytes;
  };
  std::mutex mu_;
  std::vector<Free> free_;
  std::size_t kept_ = 0;
};

// Never destroyed: threads may free blocks during exit.
ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache;
  return *cache;
}

std::atomic<std::size_t> live_chunks{0};

Chunk* NewChunk(std::size_t bytes) {
  live_chunks.fetch_add(1, std::memory_order_relaxed);
  void* p = bytes >= kCachedChunkMin ? Cache().Take(bytes) : nullptr;
  if (p == nullptr) p = ::operator new(bytes);
  return new (p) Chunk{{kOpen}, bytes};
}

void FreeChunk(Chunk* c) noexcept {
  live_chunks.fetch_sub(1, std::memory_order_relaxed);
  const std::size_t bytes = c->bytes;
  c->~Chunk();
  if (bytes >= kCachedChunkMin && Cache().Keep(c, bytes)) return;
  ::operator delete(c, bytes);
}

void Release(Chunk* c, int64_t blocks) noexcept {
  if (c->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) FreeChunk(c);
}

constinit thread_local NodeRegion* current_region = nullptr;

}  // namespace

NodeRegion::NodeRegion(std::size_t document_bytes) noexcept
    : chunk_bytes_(std::bit_ceil(std::clamp(document_bytes * kChunkPerDocumentByte, kMinChunk, kFirstChunkMax))),
      outer_(current_region) {
  current_region = this;
}

NodeRegion::~NodeRegion() {
  Retire();
  current_region = outer_;
}

void NodeRegion::Retire() noexcept {
  if (chunk_ == nullptr) return;
  Release(chunk_, kOpen - static_cast<int64_t>(blocks_));
  chunk_ = nullptr;
}

void* NodeRegion::Cut(std::size_t bytes) {
  const std::size_t need = kWord + (bytes + kWord - 1) / kWord * kWord;
  if (chunk_ == nullptr || used_ + need > chunk_->bytes) {
    Retire();
    chunk_ = NewChunk(std::max(chunk_bytes_, kChunkHeader + need));
    used_ = kChunkHeader;
    blocks_ = 0;
    chunk_bytes_ = std::min(chunk_bytes_ * 2, kMaxChunk);
  }
  char* at = reinterpret_cast<char*>(chunk_) + used_;
  used_ += need;
  ++blocks_;
  *reinterpret_cast<Chunk**>(at) = chunk_;
  return at + kWord;
}

void* internal::AllocateNode(std::size_t bytes) {
  if (NodeRegion* r = current_region; r != nullptr && bytes <= kMaxRegionBlock) return r->Cut(bytes);
  char* at = static_cast<char*>(::operator new(bytes + kWord));
  *reinterpret_cast<Chunk**>(at) = nullptr;
  return at + kWord;
}

void internal::FreeNode(void* block, std::size_t bytes) noexcept {
  char* at = static_cast<char*>(block) - kWord;
  Chunk* c = *reinterpret_cast<Chunk**>(at);
  if (c == nullptr) {
    ::operator delete(at, bytes + kWord);
  } else {
    Release(c, 1);
  }
}

NodeChunkUse NodeChunksInUse() {
  return NodeChunkUse{live_chunks.load(std::memory_order_relaxed), Cache().Kept()};
}

}  // namespace framework::core::lang
