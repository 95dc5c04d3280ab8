// File: slicing.h
// Which part of a fetched message belongs to one slice, and how it goes
// into the slice's bulk buffer. Whole messages are assigned by their
// position; with document-level slicing each operation of a message is
// assigned by XXH32 (seed 0) of its `_id`, or by the message's position
// when it has none.
//
//   HasherLease h;
//   KeepForSlice(msg, 0, {.sliceID = 1, .maxSlices = 2, .documentLevel = true}, *h, buffer);
//
// Hashers come from one process-wide pool; a lease gives its hasher back.
// Everything here may be used from any thread (a hasher by one at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/core/elastic/bulk_buffer.h"
#include "framework/core/queue/consumer.h"

namespace framework::plugins::elastic::bulk_indexing {

namespace queue = framework::core::queue;

// An XXH32 state with seed 0.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  // XXH32 of `data`, seed 0.
  uint32_t Sum32(std::string_view data);

 private:
  void* state_;
};

// A hasher taken from the pool for one scope.
class HasherLease {
 public:
  HasherLease();
  ~HasherLease();
  HasherLease(const HasherLease&) = delete;
  HasherLease& operator=(const HasherLease&) = delete;
  Hasher& operator*() const { return *hasher_; }
  Hasher* operator->() const { return hasher_.get(); }

 private:
  std::unique_ptr<Hasher> hasher_;
};

struct SliceSpec {
  int sliceID = 0;
  int maxSlices = 1;
  bool documentLevel = false;
};

// Writes what of `msg` (the `index`-th of its batch, from 0) belongs to the
// slice into `buffer`. Whole message: its offset text as identifier, then
// its data. Document: the action line, the `_id` (or the batch index) as
// identifier, and the source line when there is one. A message whose bulk
// lines cannot be walked raises lang::Panic.
void KeepForSlice(const queue::Message& msg, int index, const SliceSpec& spec, Hasher& hasher,
                  framework::core::elastic::BulkBuffer* buffer);

}  // namespace framework::plugins::elastic::bulk_indexing
