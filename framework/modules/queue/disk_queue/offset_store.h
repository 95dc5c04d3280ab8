// File: offset_store.h
// Committed consumer offsets of the disk backend, kept in the key-value
// bucket "queue_consumer_commit_offset" under "<queue id>-<group>-<name>" as
// the offset's text "segment,position,version" (a stored "7,42" reads as
// version 0; no value is 0,0,0). Commits and resets of one consumer
// definition are serialised by its CommitLocker; loadOffset takes no lock.
//
//   auto committed = disk_queue::saveOffset(q, c, ctx.NextOffset);
#pragma once

#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/queue/consumer.h"

namespace framework::modules::queue::disk_queue {

namespace lang = framework::core::lang;
namespace queue = framework::core::queue;

// "<queue id>-<consumer key>".
std::string getCommitKey(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c);
// The committed offset; a read failure is logged and counts as none. A
// stored text of another part count raises "invalid offset: %v".
queue::Offset loadOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c);
// Stores `offset`. Not committed with "consumer %v for queue %v was not
// found" when the queue has no registered consumers, or with the write's
// error; raises "consumer:%v, current offset(%v) is larger than committed
// value(%v)" when the stored offset is later.
lang::Result<bool> saveOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                              const queue::Offset& offset);
// Resets the committed offset to 0,0 with the stored version plus one.
lang::error deleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c);

}  // namespace framework::modules::queue::disk_queue
