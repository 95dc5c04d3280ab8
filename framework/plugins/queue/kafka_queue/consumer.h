// File: consumer.h
// Consumer: an acquired reader of one Kafka-backed queue, the member of the
// queue's Kafka group with its own client. Offsets are (partition, record
// offset, 0).
//
//   auto c = kafkaQueue->AcquireConsumer(qcfg, ccfg);      // group lock taken
//   queue::Context ctx;
//   auto batch = (*c)->FetchMessages(ctx, 500);             // renews the lock
//   (*c)->CommitOffset(ctx.NextOffset);
//   kafkaQueue->ReleaseConsumer(qcfg, ccfg, *c);
//
// Used by one thread at a time (its holder); Close may come from another.
#pragma once

#include <memory>
#include <string>

#include "framework/core/queue/consumer.h"
#include "framework/plugins/queue/kafka_queue/client.h"

namespace framework::plugins::queue::kafka_queue {

// The lock bucket that keeps each Kafka group of a queue to one node.
inline constexpr const char* kTopicLockBucket = "who_owns_this_topic";

class Consumer final : public queue::ConsumerAPI {
 public:
  Consumer(queue::QueueConfigPtr qCfg, queue::ConsumerConfigPtr cCfg, ClientPtr client);
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Renews the group lock (client_expired_in_seconds; a lost lock panics
  // with "failed to hold lock for topic: <queue id>"), then reads until
  // fetch_max_wait_ms has passed or `count` records came (count <= 0: one).
  // Errors of the client end the batch and are not reported.
  FetchResult FetchMessages(queue::Context& ctx, int count) override;
  // Commits the position for the partition numbered by the segment.
  lang::error CommitOffset(const queue::Offset& offset) override;
  // Consumes the partition numbered by `segment` from `position` on;
  // nothing is committed.
  lang::error ResetOffset(int64_t segment, int64_t position) override;
  // Leaves the group and closes the client.
  lang::error Close() override;

  const queue::QueueConfigPtr qCfg;
  const queue::ConsumerConfigPtr cCfg;

 private:
  ClientPtr client;
};

// The node identifier of this process (`node.id`).
std::string NodeID();
// The environment's debug switch, read at each call.
bool DebugOn();

}  // namespace framework::plugins::queue::kafka_queue
