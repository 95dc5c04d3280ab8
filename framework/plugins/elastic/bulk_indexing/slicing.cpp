/*
 * Decides which parts of a queue message one slice keeps and copies them into that slice's bulk
 * buffer. KeepForSlice takes one of three paths: no slicing, whole messages by position, or a walk
 * over the bulk lines that picks single operations. The last path hashes ids with a hasher that
 * callers lease from a shared, mutex-guarded pool.
 */
#include "framework/plugins/elastic/bulk_indexing/slicing.h"

#include <xxhash.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/core/elastic/bulk_parser.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::plugins::elastic::bulk_indexing {

namespace elastic = framework::core::elastic;
namespace lang = framework::core::lang;

namespace {

// Idle hashers; never more than a few hundred exist (one per worker).
struct HasherPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Hasher>> idle;
};
HasherPool& Hashers() {
  static auto* pool = new HasherPool();  // process-wide; workers may end during exit
  return *pool;
}

}  // namespace

Hasher::Hasher() : state_(XXH32_createState()) {
  if (state_ == nullptr) throw lang::Panic("cannot allocate a hash state");
}

Hasher::~Hasher() { XXH32_freeState(static_cast<XXH32_state_t*>(state_)); }

uint32_t Hasher::Sum32(std::string_view data) {
  auto* s = static_cast<XXH32_state_t*>(state_);
  // Hashers are reused through the pool, so the state still holds the previous input until this
  // reset.
  XXH32_reset(s, 0);
  XXH32_update(s, data.data(), data.size());
  return XXH32_digest(s);
}

HasherLease::HasherLease() {
  auto& pool = Hashers();
  {
    // The lock covers only the pop; a new hasher is allocated after it is released.
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      hasher_ = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!hasher_) hasher_ = std::make_unique<Hasher>();
}

HasherLease::~HasherLease() {
  auto& pool = Hashers();
  std::lock_guard lock(pool.mu);
  pool.idle.push_back(std::move(hasher_));
}

void KeepForSlice(const queue::Message& msg, int index, const SliceSpec& spec, Hasher& hasher,
                  elastic::BulkBuffer* buffer) {
  // With fewer than two slices everything is kept and sliceID is ignored, which also keeps zero
  // out of the modulo below.
  if (spec.maxSlices < 2) {
    buffer->Add(msg.Offset.String(), msg.Data);
    return;
  }
  if (!spec.documentLevel) {
    if (msg.Offset.Position % spec.maxSlices == spec.sliceID) buffer->Add(msg.Offset.String(), msg.Data);
    return;
  }
  const bool debug = lang::DebugMode();
  // Set by a kept action, cleared after every source line: a kept delete
  // (no source line) never pulls in the next document's source.
  bool keepSource = false;
  int seen = 0, kept = 0;
  auto walked = elastic::WalkBulkRequests(
      "", msg.Data, nullptr,
      [&](std::string_view metaLine, const elastic::ActionMeta& meta, int) -> lang::error {
        ++seen;
        // Operations without an id all share the message's position as key, so they land in one
        // slice: position 7 with maxSlices 2 gives slice 1.
        uint64_t key = meta.ID.empty() ? static_cast<uint64_t>(msg.Offset.Position) : hasher.Sum32(meta.ID);
        const int slice = static_cast<int>(key % static_cast<uint64_t>(spec.maxSlices));
        if (debug) LOG_TRACEF("document key: %v, slice: %v, id: %v", key, slice, meta.ID);
        if (slice == spec.sliceID) {
          buffer->WriteNewByteBufferLine("meta1", metaLine);
          buffer->WriteMessageID(meta.ID.empty() ? std::to_string(index) : meta.ID);
          keepSource = true;
          ++kept;
        } else {
          // Needed when a kept delete is followed by a dropped index action: the flag is still set
          // then, and that action's source would be written.
          keepSource = false;
        }
        if (debug) LOG_TRACEF("documents seen: %v, kept: %v", seen, kept);
        return nullptr;
      },
      [&](std::string_view payload, const elastic::ActionMeta&) {
        if (keepSource) buffer->WriteNewByteBufferLine("payload1", payload);
        keepSource = false;
      },
      nullptr);
  // The callbacks may already have written lines to the buffer by now, and nothing here takes them
  // out.
  if (!walked) throw lang::Panic(walked.error());
}

}  // namespace framework::plugins::elastic::bulk_indexing
