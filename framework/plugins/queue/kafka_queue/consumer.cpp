/*
 * Turns the single-record polls of a Kafka client into batches for the queue layer. A fetch first
 * renews the lock that ties the group to this node, then polls in short slices until enough
 * records came, the wait ran out, the client closed or failed, or the process shuts down. The
 * caller's context receives the count and the first and next offsets; the next offset is what
 * CommitOffset expects afterwards. Partition and record offset travel as segment and position of a
 * queue offset, in both directions.
 */
#include "framework/plugins/queue/kafka_queue/consumer.h"

#include <chrono>

#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"

namespace framework::plugins::queue::kafka_queue {

namespace global = framework::core::global;
namespace locker = framework::core::locker;

namespace {

using Steady = std::chrono::steady_clock;

// The longest single wait of a fetch, so shutdown is noticed in time.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kCommitLimit = lang::Duration::Seconds(10);

}  // namespace

std::string NodeID() { return global::Env()->GetSystemConfig()->NodeConfig.ID; }

bool DebugOn() { return global::Env()->IsDebug.load(); }

Consumer::Consumer(queue::QueueConfigPtr q, queue::ConsumerConfigPtr c, ClientPtr cl)
    : qCfg(std::move(q)), cCfg(std::move(c)), client(std::move(cl)) {}

queue::ConsumerAPI::FetchResult Consumer::FetchMessages(queue::Context& ctx, int count) {
  std::string group = getGroupForKafka(cCfg->Group, qCfg->ID);
  // An error and a plain refusal both mean this node may not read for the group, so both end here,
  // before anything is polled.
  auto held = locker::Hold(kTopicLockBucket, group, NodeID(), lang::Duration::Seconds(cCfg->ClientExpiredInSeconds),
                           true);
  if (!held || !*held) throw lang::Panic("failed to hold lock for topic: " + qCfg->ID);
  if (DebugOn()) LOG_DEBUGF("start to fetch message from queue: %v[%v], %v", qCfg->Name, qCfg->ID, cCfg->ID);

  auto start = Steady::now();
  // Taken from the shared definition at each call, so a changed wait counts from the next fetch.
  // With a wait of 0 the loop ends before its first poll.
  auto deadline = start + std::chrono::milliseconds(cCfg->FetchMaxWaitMs);
  ctx.MessageCount = 0;
  int64_t bytes = 0;
  FetchResult out;
  bool cancelled = false;
  while (!cancelled) {
    auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) break;
    // With 250 ms to wait and no records, the polls last about 100, 100 and 50 ms.
    auto wait = std::min<Steady::duration>(left, kPollSlice);
    PollResult polled = client->Poll(lang::Duration::Nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()));
    // TimedOut is false here, which lets the caller tell a closed client from a quiet queue.
    if (polled.Closed) return FetchResult{{}, false, nullptr};
    // Looked at after each poll, so an idle fetch notices shutdown after about one slice. Records
    // gathered by earlier polls are still returned.
    if (global::ShuttingDown()) {
      LOG_DEBUGF("system is shutting down, consume [%v] will be stopped", qCfg->Name);
      break;
    }
    // Ends the batch as the deadline does: gathered records are returned, and with none the result
    // says TimedOut.
    if (polled.Err) break;
    if (!polled.Record) continue;

    const InRecord& r = *polled.Record;
    if (DebugOn()) LOG_TRACE(r.Key, r.Offset, r.Partition, qCfg->Name, cCfg->Key(), ctx.String(), r.Offset);
    queue::Offset offset = queue::NewOffset(r.Partition, r.Offset);
    // The position to commit once this record is handled: record 49 gives 50, the first one not
    // yet read.
    queue::Offset next = queue::NewOffset(r.Partition, r.Offset + 1);
    queue::Message m;
    // Milliseconds become whole seconds: 1700000000123 is stored as 1700000000.
    m.Timestamp = r.TimestampMs / 1000;
    m.Offset = offset;
    m.NextOffset = next;
    // Measured before the value is moved out on the next line.
    m.Size = static_cast<int64_t>(r.Value.size());
    m.Data = std::move(polled.Record->Value);
    out.Messages.push_back(std::move(m));
    ctx.MessageCount++;
    bytes += out.Messages.back().Size;
    if (ctx.MessageCount >= count) cancelled = true;

    int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    // Reaching one of these limits is only traced; the loop itself ends by `count` or the
    // deadline.
    bool enough = (count > 0 && ctx.MessageCount > count) ||
                  (cCfg->FetchMaxMessages > 0 && ctx.MessageCount >= cCfg->FetchMaxMessages) ||
                  (cCfg->FetchMaxBytes > 0 && bytes >= cCfg->FetchMaxBytes) ||
                  (cCfg->FetchMaxWaitMs > 0 && elapsed_ms > cCfg->FetchMaxWaitMs);
    if (enough) {
      auto json = lang::json::Encode(*cCfg);
      LOG_TRACE(cCfg->ID, " hit enough message, ", ctx.MessageCount, ",offset:", &offset, ",byte:", bytes,
                ",elapsed:", elapsed_ms, ",", json ? *json : std::string());
    }
  }

  // An empty batch leaves both offsets of the context as the caller set them.
  if (ctx.MessageCount > 0) {
    ctx.InitOffset = out.Messages.front().Offset;
    ctx.NextOffset = out.Messages.back().NextOffset;
    if (DebugOn()) {
      LOG_DEBUG(qCfg->Name, "[", qCfg->ID, "],", cCfg->ID, ",msg:", out.Messages.size(),
                ",first:", &ctx.InitOffset, ",last:", &ctx.NextOffset);
    }
    out.TimedOut = false;
    return out;
  }
  if (DebugOn()) {
    // A failed read only changes what this line says.
    std::string committed;
    lang::error err;
    // A panic is caught too, so that a read made only for the log cannot turn an empty fetch into
    // a failure.
    try {
      auto read = queue::GetOffset(qCfg, cCfg);
      if (read) committed = read->String();
      if (!read) err = read.error();
    } catch (const lang::Panic& p) {
      err = lang::NewError(p.what());
    }
    LOG_INFOF("no message in queue: %v[%v], %v, %v->%v, %v,%v", qCfg->Name, qCfg->ID, cCfg->ID, "", "", committed,
              err);
  }
  out.TimedOut = true;
  return out;
}

lang::error Consumer::CommitOffset(const queue::Offset& offset) {
  lang::error err = client->Commit(qCfg->ID, static_cast<int32_t>(offset.Segment), offset.Position, kCommitLimit);
  if (err) LOG_ERROR(err);
  if (DebugOn()) LOG_INFOF("commit %v[%v] offset: %v", qCfg->Name, qCfg->ID, offset.String());
  return err;
}

lang::error Consumer::ResetOffset(int64_t segment, int64_t position) {
  if (DebugOn()) LOG_DEBUGF("reset %v offset to %v for partition %v", qCfg->ID, position, segment);
  (void)client->SetOffset(qCfg->ID, static_cast<int32_t>(segment), position);
  return nullptr;
}

lang::error Consumer::Close() {
  // A fetch made after this sees Closed at its first poll and returns an empty batch.
  client->Close();
  return nullptr;
}

}  // namespace framework::plugins::queue::kafka_queue
