// File: node_alloc.h
// The allocator of the small blocks behind Values: the nodes of lang::Map and
// the shared blocks (control block and object) of maps, lists, long strings
// and long digits. Outside a NodeRegion (node_region.h) it takes each block
// from operator new; inside one (the JSON decoder opens one per document) it
// cuts blocks from the region's chunks one after the other, so a decoded
// document costs a few large allocations instead of one per node.
//
//   auto map = MakeSharedNode<lang::Map>();   // std::make_shared, block from here
//
// Blocks may be freed on any thread, at any time, in any order. Each block
// carries one word in front of it that names its chunk (or says it came
// from operator new).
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

}  // namespace framework::core::lang
