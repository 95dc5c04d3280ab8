// File: node_alloc.h
// The allocator of the small blocks behind Values: the nodes of lang::Map and
// the shared blocks (control block and object) of decoded maps, lists and
// long strings. Outside a NodeRegion it takes each block from operator new.
// Inside one (the JSON decoder opens one per document) it takes blocks from
// the region's chunks one after the other, so a decoded document costs a few
// large allocations instead of one per node, and its nodes lie next to each
// other in the order they are read and written.
//
//   {
//     NodeRegion region(text.size());       // this thread, until the end of the scope
//     auto map = std::allocate_shared<lang::Map>(NodeAllocator<lang::Map>());
//     ...
//   }                                       // blocks live on; each chunk is freed with its last block
//
// A chunk is freed when the last block taken from it is freed and its region
// has ended, by whichever thread frees that block; blocks may be freed on any
// thread, at any time, in any order. The region ends only for new blocks:
// what was taken from it lives as long as its owners. A block that outlives
// the rest of its document (a map kept from a parsed text) keeps its chunk;
// a region's chunks are sized after its document, so that costs at most the
// document's own size. Each block carries one word that names its chunk (or
// says it came from operator new).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace framework::core::lang {

namespace internal {
struct NodeChunk;
// A block of `bytes` (aligned for any object of at most 8-byte alignment)
// from the calling thread's region, or from operator new outside one.
void* AllocateNode(std::size_t bytes);
// Gives back a block of AllocateNode(bytes); any thread.
void FreeNode(void* block, std::size_t bytes) noexcept;
}  // namespace internal

// A stateless allocator over AllocateNode / FreeNode: every instance can free
// what any other gave, so containers and shared pointers using it keep their
// usual types' behaviour (swaps, moves, copies between threads).
template <class T>
struct NodeAllocator {
  static_assert(alignof(T) <= 8, "node blocks are 8-byte aligned");
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return static_cast<T*>(internal::AllocateNode(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { internal::FreeNode(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const NodeAllocator&, const NodeAllocator<U>&) noexcept {
    return true;
  }
};

// std::make_shared with its block from NodeAllocator.
template <class T, class... Args>
std::shared_ptr<T> MakeSharedNode(Args&&... args) {
  return std::allocate_shared<T>(NodeAllocator<std::remove_const_t<T>>(), std::forward<Args>(args)...);
}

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

}  // namespace framework::core::lang
