// File: node_region.h
// NodeRegion: while one is open on a thread, the blocks NodeAllocator gives
// on that thread are cut from the region's chunks one after the other
// (node_alloc.h). The JSON decoder opens one per document, so a decoded
// document costs a few large allocations instead of one per node, and its
// nodes lie next to each other in the order they are read and written.
//
//   {
//     NodeRegion region(text.size());       // this thread, until the end of the scope
//     Value v = ...;                        // its maps' nodes and shared blocks come from the region
//   }                                       // the blocks live on; each chunk is freed with its last block
//
// A chunk is freed when the last block cut from it is freed and its region
// has ended, by whichever thread frees that block. The end of a region ends
// only the cutting: what was cut lives as long as its owners. A block that
// outlives the rest of its document (a map kept from a parsed text) keeps
// its chunk; a region's first chunks are sized after its document, so that
// costs about the document's own size. Large freed chunks are kept for the
// next regions up to a small total, so that decoding large documents one
// after another does not take fresh pages from the kernel every time.
#pragma once

#include <cstddef>

#include "framework/core/lang/node_alloc.h"

namespace framework::core::lang {

// The region of the calling thread from construction to destruction (see the
// file comment). `document_bytes` (the size of the text being decoded) sizes
// its chunks. Regions nest: an inner one serves until it ends, then the outer
// one again. Not copyable or movable: it belongs to its scope and thread.
class NodeRegion {
 public:
  explicit NodeRegion(std::size_t document_bytes) noexcept;
  ~NodeRegion();
  NodeRegion(const NodeRegion&) = delete;
  NodeRegion& operator=(const NodeRegion&) = delete;

 private:
  internal::NodeChunk* chunk_ = nullptr;  // where the next block is cut from
  std::size_t used_ = 0;           // bytes of chunk_ handed out
  std::size_t blocks_ = 0;         // blocks cut from chunk_
  std::size_t chunk_bytes_;        // size of the next chunk
  NodeRegion* outer_;

  friend void* internal::AllocateNode(std::size_t bytes);
  void* Cut(std::size_t bytes);
  void Retire() noexcept;
};

// Freed chunks kept for later regions hold at most this many bytes in all.
inline constexpr std::size_t kNodeChunkCacheBytes = 8 << 20;

// What the regions hold, seen from any thread: chunks not yet freed (open,
// or holding live blocks) and the bytes of freed chunks kept for reuse.
struct NodeChunkUse {
  std::size_t live_chunks = 0;
  std::size_t cached_bytes = 0;
};
NodeChunkUse NodeChunksInUse();

}  // namespace framework::core::lang
