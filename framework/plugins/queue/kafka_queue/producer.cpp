/*
 * Turns a batch of produce requests into records that share one timestamp, hands them to the Kafka
 * client in a single call, and sorts each outcome into either an appended response or the returned
 * error.
 */
#include "framework/plugins/queue/kafka_queue/producer.h"

#include <chrono>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/uuid.h"

namespace framework::plugins::queue::kafka_queue {

namespace util = framework::core::util;

namespace {
constexpr auto kProduceLimit = lang::Duration::Seconds(10);
}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(lang::Now().time_since_epoch()).count();
}

lang::error Producer::Produce(std::vector<queue::ProduceRequest>& requests,
                              std::vector<queue::ProduceResponse>& responses) {
  if (!client) throw lang::Panic("invalid request");
  std::vector<OutRecord> records;
  records.reserve(requests.size());
  int64_t now = NowMs();
  for (const auto& r : requests) {
    records.push_back(OutRecord{r.Topic.empty() ? cfg->ID : r.Topic, util::GetUUID(), r.Data, now});
  }
  lang::error first;
  for (const Written& w : client->ProduceSync(records, kProduceLimit)) {
    if (w.Err) {
      // Only the first error is kept, but the loop goes on, so records that were written still get
      // a response. After a failure, responses no longer match requests by index.
      if (!first) first = w.Err;
      continue;
    }
    queue::ProduceResponse resp;
    resp.Topic = w.Topic;
    resp.Partition = w.Partition;
    resp.Offset = queue::NewOffset(w.Partition, w.Offset);
    // Milliseconds become whole seconds, the fraction dropped: 1999 gives 1.
    resp.Timestamp = w.TimestampMs / 1000;
    responses.push_back(std::move(resp));
  }
  return first;
}

}  // namespace framework::plugins::queue::kafka_queue
