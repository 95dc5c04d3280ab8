/*
 * Wraps one librdkafka handle as a consumer or a producer and builds topic and group
 * administration on top of it. Working calls reach the handle through WithHandle, which holds a
 * shared lock while they run; Close takes that lock exclusively, so it cannot destroy the handle
 * under them. Asynchronous answers become blocking calls with a deadline: delivery reports count
 * down a Batch, while commits and admin requests wait on a queue of their own. Rebalances arrive
 * while a consumer is polled or closed, and share the assigned partitions and pending start
 * offsets with SetOffset under posMu_.
 */
#include "framework/plugins/queue/kafka_queue/client.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::plugins::queue::kafka_queue {

// KafkaError attaches this as the kind of an error, as it does with the two below. The object is
// allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const lang::error& ErrTopicAlreadyExists() {
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("TOPIC_ALREADY_EXISTS")));
  return err;
}

const lang::error& ErrNotCoordinator() {
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("NOT_COORDINATOR")));
  return err;
}

const lang::error& ErrUnknownTopicOrPartition() {
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("UNKNOWN_TOPIC_OR_PART")));
  return err;
}

namespace {

using Steady = std::chrono::steady_clock;

// How long one wait inside a longer call lasts, so deadlines and Close are
// noticed in time.
constexpr int kSliceMs = 100;
constexpr auto kConsumerCloseLimit = lang::Duration::Seconds(10);

// The result is never negative, because librdkafka takes a timeout of -1 as "wait forever". The
// upper bound of 1 << 30 ms, about 12 days, keeps the cast to int in range. Fractions are cut off:
// with 0.9 ms left this returns 0 and the caller's loop ends.
int RemainingMs(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// A negative limit counts as zero, which gives a deadline that has already been reached.
Steady::time_point DeadlineAfter(lang::Duration limit) {
  return Steady::now() + std::chrono::nanoseconds(std::max<int64_t>(limit.Nanoseconds(), 0));
}

// Builds "name: text", for example "_TIMED_OUT: Local: Timed out". Pass text when the broker or
// librdkafka gave a more specific message; otherwise the generic description of the code is used.
// Only the three codes in the switch get a kind that callers can test for.
lang::error KafkaError(rd_kafka_resp_err_t err, const char* text = nullptr) {
  std::string message = lang::Sprintf("%s: %s", rd_kafka_err2name(err), text ? text : rd_kafka_err2str(err));
  switch (err) {
    case RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS:
      return lang::NewErrorOfKind(std::move(message), ErrTopicAlreadyExists());
    case RD_KAFKA_RESP_ERR_NOT_COORDINATOR:
      return lang::NewErrorOfKind(std::move(message), ErrNotCoordinator());
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
      return lang::NewErrorOfKind(std::move(message), ErrUnknownTopicOrPartition());
    default:
      return lang::NewError(std::move(message));
  }
}

lang::error TimedOut() { return KafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT); }

// Levels are those of syslog, where a lower number is more severe: 3 and below are errors, 4 is a
// warning, 5 and 6 are notices and information, 7 is debug output.
void LogCallback(const rd_kafka_t*, int level, const char* facility, const char* text) {
  if (level <= 3) {
    LOG_ERRORF("kafka %s: %s", facility, text);
  } else if (level == 4) {
    LOG_WARNF("kafka %s: %s", facility, text);
  } else if (level <= 6) {
    LOG_INFOF("kafka %s: %s", facility, text);
  } else {
    LOG_DEBUGF("kafka %s: %s", facility, text);
  }
}

// The records of one ProduceSync; the delivery callbacks fill it.
struct Batch {
  std::mutex mu;
  std::condition_variable done;
  // Records whose outcome is not known yet. ProduceSync raises it before handing a record over;
  // the delivery report, or a failed hand-over, lowers it.
  size_t open = 0;
  // Set under mu when ProduceSync stops waiting. Reports that come later then leave the results
  // alone and only free their ticket.
  bool abandoned = false;
  std::vector<Written> results;
};

// One record's place in its batch, handed to librdkafka as the message's
// opaque and freed by its delivery report.
struct Ticket {
  // Shared ownership keeps the batch alive for reports that arrive after ProduceSync has returned.
  std::shared_ptr<Batch> batch;
  size_t index = 0;
};

// Runs on whichever thread is serving the handle's callbacks, which may be another caller's
// ProduceSync. That is why the ticket, and not the calling thread, tells which batch and slot the
// report belongs to.
void DeliveryCallback(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* ticket = static_cast<Ticket*>(m->_private);
  // A message produced without an opaque has no batch to report to.
  if (!ticket) return;
  {
    std::lock_guard lock(ticket->batch->mu);
    if (!ticket->batch->abandoned) {
      Written& w = ticket->batch->results[ticket->index];
      w.Partition = m->partition;
      w.Offset = m->offset;
      w.Err = m->err ? KafkaError(m->err) : nullptr;
      ticket->batch->open--;
    }
  }
  ticket->batch->done.notify_all();
  // Must come after the lock's block has ended and after the notification: this ticket may hold
  // the last reference to the batch, and deleting it would then destroy the mutex and the
  // condition variable.
  delete ticket;
}

void RebalanceCallback(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
                       void* opaque) {
  static_cast<Client*>(opaque)->onRebalance(err, partitions);
}

struct PartitionList {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  ~PartitionList() { rd_kafka_topic_partition_list_destroy(list); }
  // The returned element lives inside the list, whose array may move when it grows, so set its
  // fields before the next Add.
  rd_kafka_topic_partition_t* Add(const std::string& topic, int32_t partition) {
    return rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  }
};

}  // namespace

// Properties are applied one by one, and the first one librdkafka refuses ends the call with its
// message. The callbacks are set after them.
lang::Result<ClientPtr> Client::Make(ClientKind kind, const Properties& props) {
  ClientPtr client(new Client());
  client->kind_ = kind;
  char err[512] = {0};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [key, value] : props.values) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return lang::Fail(lang::NewError(err));
    }
  }
  rd_kafka_conf_set_log_cb(conf, LogCallback);
  // The opaque is a bare pointer that RebalanceCallback casts back to Client. It stays valid
  // because the destructor closes the handle before the object goes away.
  rd_kafka_conf_set_opaque(conf, client.get());
  if (kind == ClientKind::kConsumer) {
    rd_kafka_conf_set_rebalance_cb(conf, RebalanceCallback);
  } else {
    rd_kafka_conf_set_dr_msg_cb(conf, DeliveryCallback);
  }
  rd_kafka_t* rk = rd_kafka_new(kind == ClientKind::kConsumer ? RD_KAFKA_CONSUMER : RD_KAFKA_PRODUCER, conf, err,
                                sizeof err);
  if (!rk) {
    // rd_kafka_new takes ownership of conf only when it succeeds, so it has to be freed here on
    // failure and must not be touched after success.
    rd_kafka_conf_destroy(conf);
    return lang::Fail(lang::NewError(err));
  }
  // Redirects the handle's main queue to the consumer queue, so that a single
  // rd_kafka_consumer_poll serves both records and the other events. Without it the main queue
  // would need polling of its own.
  if (kind == ClientKind::kConsumer) rd_kafka_poll_set_consumer(rk);
  client->rk_ = rk;
  return client;
}

Client::~Client() { Close(); }

// The exclusive lock waits until running calls have left WithHandle, so their limits also bound
// the start of the close. A second call finds closed_ set and returns, as does the destructor of a
// client whose Make failed before it got a handle.
void Client::Close() {
  std::unique_lock lock(mu_);
  if (closed_ || !rk_) return;
  closed_ = true;
  if (kind_ == ClientKind::kConsumer) {
    // Leaving the group waits on the broker; bounded, so a silent broker
    // cannot hold the releasing thread.
    auto deadline = DeadlineAfter(kConsumerCloseLimit);
    // Closing through a queue instead of rd_kafka_consumer_close lets this loop keep its own
    // deadline. The events must still be served, since the close completes only after the
    // revocation has been answered by an unassign.
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
    if (rd_kafka_error_t* e = rd_kafka_consumer_close_queue(rk_, q)) {
      rd_kafka_error_destroy(e);
    } else {
      while (!rd_kafka_consumer_closed(rk_) && RemainingMs(deadline) > 0) {
        rd_kafka_event_t* ev = rd_kafka_queue_poll(q, std::min(kSliceMs, RemainingMs(deadline)));
        if (!ev) continue;
        // The revocation of the assignment comes here; everything else
        // (records still fetched, errors) is dropped.
        if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_REBALANCE) {
          // Called directly while mu_ is held exclusively, which works because onRebalance uses
          // rk_ without locking mu_. The partition list belongs to the event, so the event is
          // destroyed afterwards.
          onRebalance(rd_kafka_event_error(ev), rd_kafka_event_topic_partition_list(ev));
        }
        rd_kafka_event_destroy(ev);
      }
    }
    rd_kafka_queue_destroy(q);
    // The flag stops the destroy from starting a consumer close of its own, which could block past
    // the deadline when the loop above gave up.
    rd_kafka_destroy_flags(rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  } else {
    rd_kafka_destroy(rk_);
  }
  rk_ = nullptr;
}

bool Client::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// The shared lock is held for as long as fn runs, so several calls can use the handle at once. fn
// must not call Close, which would wait for this very lock, and must not keep the handle after it
// returns. On a closed client fn is not run at all.
lang::error Client::WithHandle(const std::function<lang::error(rd_kafka_s*)>& fn) const {
  std::shared_lock lock(mu_);
  if (closed_ || !rk_) return lang::NewError("kafka client is closed");
  return fn(rk_);
}

// Returns one result for each record, in input order. Records are queued first and then flushed
// until the batch is settled or the limit is reached. Reaching the limit withdraws nothing: a
// record reported as timed out may still be delivered later, so sending it again can create a
// duplicate.
std::vector<Written> Client::ProduceSync(const std::vector<OutRecord>& records, lang::Duration limit) {
  auto deadline = DeadlineAfter(limit);
  auto batch = std::make_shared<Batch>();
  batch->results.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    batch->results[i].Topic = records[i].Topic;
    batch->results[i].TimestampMs = records[i].TimestampMs;
  }
  lang::error closed = WithHandle([&](rd_kafka_t* rk) -> lang::error {
    for (size_t i = 0; i < records.size(); ++i) {
      const OutRecord& r = records[i];
      auto* ticket = new Ticket{batch, i};
      {
        std::lock_guard lock(batch->mu);
        // Counted before the hand-over, because another thread may serve the delivery report
        // before rd_kafka_producev has returned here. Counting afterwards would let the report
        // lower open from 0.
        batch->open++;
      }
      rd_kafka_resp_err_t err;
      for (;;) {
        // The copy flag makes librdkafka take its own copy of the value, so the records may go
        // away while messages are still queued. One attempt is made even if the deadline has
        // passed; a buffer that is still full then becomes the record's error.
        err = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(r.Topic.c_str()),
                                RD_KAFKA_V_KEY(const_cast<char*>(r.Key.data()), r.Key.size()),
                                RD_KAFKA_V_VALUE(const_cast<char*>(r.Value.data()), r.Value.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_TIMESTAMP(r.TimestampMs),
                                RD_KAFKA_V_OPAQUE(ticket), RD_KAFKA_V_END);
        // A full buffer drains while deliveries are served.
        if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || RemainingMs(deadline) == 0) break;
        // Serves DeliveryCallback, which locks batch->mu, so that mutex must not be held across
        // this call or the flush below.
        rd_kafka_poll(rk, std::min(kSliceMs, RemainingMs(deadline)));
      }
      if (err) {
        // A refused message gets no delivery report, so the ticket is still ours to free. After a
        // successful hand-over it belongs to the callback and must not be touched here.
        delete ticket;
        std::lock_guard lock(batch->mu);
        batch->results[i].Err = KafkaError(err);
        batch->open--;
      }
    }
    // Flushing sends what lingers (manual flushing included) and serves the
    // delivery reports; other callers' records may be served too.
    for (;;) {
      {
        std::lock_guard lock(batch->mu);
        if (batch->open == 0) break;
      }
      int left = RemainingMs(deadline);
      if (left == 0) break;
      // The flush waits for the handle's whole queue, including records of other callers. Short
      // slices let the loop recheck this batch and leave as soon as it is settled. With 250 ms
      // left, the slices are at most 100, 100 and 50 ms.
      rd_kafka_flush(rk, std::min(kSliceMs, left));
    }
    return nullptr;
  });
  std::lock_guard lock(batch->mu);
  batch->abandoned = true;
  for (Written& w : batch->results) {
    // Here closed is set only if the lambda never ran, so this marks the whole batch. Otherwise, a
    // record with neither an error nor an offset of 0 or more is reported as timed out.
    if (closed && !w.Err && w.Offset < 0) w.Err = closed;
    if (!w.Err && w.Offset < 0) w.Err = TimedOut();
  }
  return batch->results;
}

// Replaces any earlier subscription of the consumer. Success does not mean that partitions are
// held yet: the assignment comes later, through Poll. The partition number in the list is ignored
// for subscriptions.
lang::error Client::Subscribe(const std::string& topic) {
  return WithHandle([&](rd_kafka_t* rk) -> lang::error {
    PartitionList topics;
    topics.Add(topic, RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics.list);
    return err ? KafkaError(err) : nullptr;
  });
}

// Yields at most one record or error. A time-out and the end of a partition both leave the result
// empty, so an empty result does not mean the client is closed; Closed tells that. Consumers must
// keep calling this, since rebalances are served here too.
PollResult Client::Poll(lang::Duration limit) {
  PollResult out;
  lang::error closed = WithHandle([&](rd_kafka_t* rk) -> lang::error {
    auto deadline = DeadlineAfter(limit);
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, RemainingMs(deadline));
    if (!m) return nullptr;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      // not an error: the end of what a partition holds now
    } else if (m->err) {
      out.Err = KafkaError(m->err, rd_kafka_message_errstr(m));
    } else {
      InRecord r;
      r.Topic = m->rkt ? rd_kafka_topic_name(m->rkt) : "";
      r.Partition = m->partition;
      r.Offset = m->offset;
      // This is -1 when the message carries no timestamp.
      r.TimestampMs = rd_kafka_message_timestamp(m, nullptr);
      // Key and value are copied because their memory belongs to the message, which is destroyed
      // below.
      if (m->key) r.Key.assign(static_cast<const char*>(m->key), m->key_len);
      if (m->payload) r.Value.assign(static_cast<const char*>(m->payload), m->len);
      out.Record = std::move(r);
    }
    rd_kafka_message_destroy(m);
    return nullptr;
  });
  if (closed) out.Closed = true;
  return out;
}

// With a rebalance callback registered, librdkafka leaves it to the application to apply the
// change, so both branches must end in an assign or unassign call. Close calls this as well, then
// under the exclusive lock; locking mu_ here would block on a lock already held. Codes other than
// the assign one are handled as a revocation.
void Client::onRebalance(int err, void* partitions) {
  auto* parts = static_cast<rd_kafka_topic_partition_list_t*>(partitions);
  // Runs inside rd_kafka_consumer_poll, under the shared lock of Poll.
  bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk_), "COOPERATIVE") == 0;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    {
      std::lock_guard lock(posMu_);
      for (int i = 0; i < parts->cnt; ++i) {
        std::pair<std::string, int32_t> key{parts->elems[i].topic, parts->elems[i].partition};
        auto pending = pendingOffsets_.find(key);
        if (pending != pendingOffsets_.end()) {
          // The offset in the list is where fetching starts, so a position from SetOffset
          // overrides the committed one. It is erased once used, so a later assignment of the same
          // partition starts from the committed offset again.
          parts->elems[i].offset = pending->second;
          pendingOffsets_.erase(pending);
        }
        assigned_.insert(key);
      }
    }
    if (cooperative) {
      if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk_, parts)) rd_kafka_error_destroy(e);
    } else {
      rd_kafka_assign(rk_, parts);
    }
    return;
  }
  {
    std::lock_guard lock(posMu_);
    if (cooperative) {
      // A cooperative revocation names only the partitions being given up: holding 0, 1 and 2, a
      // revocation of 2 leaves 0 and 1. The eager protocol gives up the whole assignment, hence
      // the clear below.
      for (int i = 0; i < parts->cnt; ++i) assigned_.erase({parts->elems[i].topic, parts->elems[i].partition});
    } else {
      assigned_.clear();
    }
  }
  if (cooperative) {
    if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk_, parts)) rd_kafka_error_destroy(e);
  } else {
    rd_kafka_assign(rk_, nullptr);
  }
}

// Seeks at once if the partition is assigned, otherwise stores the offset for onRebalance. Offset
// 42 for an unassigned partition 3 is stored, and fetching starts at 42 when partition 3 is next
// assigned. Success in that case means remembered, not applied, and a second call replaces the
// stored value.
lang::error Client::SetOffset(const std::string& topic, int32_t partition, int64_t offset) {
  return WithHandle([&](rd_kafka_t* rk) -> lang::error {
    std::lock_guard lock(posMu_);
    if (!assigned_.contains({topic, partition})) {
      pendingOffsets_[{topic, partition}] = offset;
      return nullptr;
    }
    PartitionList list;
    list.Add(topic, partition)->offset = offset;
    // A timeout of 0 starts the seek without waiting, so an error here covers only a failure to
    // start it, not the outcome for the partition.
    if (rd_kafka_error_t* e = rd_kafka_seek_partitions(rk, list.list, 0)) {
      lang::error err = KafkaError(rd_kafka_error_code(e), rd_kafka_error_string(e));
      rd_kafka_error_destroy(e);
      return err;
    }
    return nullptr;
  });
}

// The offset is sent as given, and Kafka reads it as the next record to consume: after handling
// record 42, pass 43. The limit bounds only the waiting, so a commit reported as timed out may
// still take effect.
lang::error Client::Commit(const std::string& topic, int32_t partition, int64_t offset, lang::Duration limit) {
  auto deadline = DeadlineAfter(limit);
  lang::error result;
  lang::error closed = WithHandle([&](rd_kafka_t* rk) -> lang::error {
    PartitionList list;
    list.Add(topic, partition)->offset = offset;
    // A queue of its own brings the answer to this call; on the consumer queue it would be mixed
    // with records and rebalances.
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_resp_err_t err = rd_kafka_commit_queue(rk, list.list, q, nullptr, nullptr);
    if (err) {
      result = KafkaError(err);
    } else {
      // Stands unless the commit event arrives in time. With a limit of 0 the request is still
      // sent, but the loop is not entered.
      result = TimedOut();
      while (RemainingMs(deadline) > 0) {
        rd_kafka_event_t* ev = rd_kafka_queue_poll(q, std::min(kSliceMs, RemainingMs(deadline)));
        if (!ev) continue;
        bool commit = rd_kafka_event_type(ev) == RD_KAFKA_EVENT_OFFSET_COMMIT;
        if (commit) {
          result = nullptr;
          if (rd_kafka_event_error(ev)) {
            result = KafkaError(rd_kafka_event_error(ev), rd_kafka_event_error_string(ev));
          } else if (const rd_kafka_topic_partition_list_t* done = rd_kafka_event_topic_partition_list(ev)) {
            // The request as a whole can succeed while a partition in it fails, so the elements
            // are checked as well.
            for (int i = 0; i < done->cnt && !result; ++i) {
              if (done->elems[i].err) result = KafkaError(done->elems[i].err);
            }
          }
        }
        rd_kafka_event_destroy(ev);
        if (commit) break;
      }
    }
    rd_kafka_queue_destroy(q);
    return nullptr;
  });
  return closed ? closed : result;
}

// ---- administration ----------------------------------------------------------

namespace {

class RdAdmin final : public Admin {
 public:
  explicit RdAdmin(ClientPtr client) : client_(std::move(client)) {}
  ~RdAdmin() override = default;

  // A bad argument is caught locally before a request is sent. Like the other Call-based requests,
  // this keeps the request's outcome in result, apart from the error WithHandle gives for a closed
  // client.
  lang::error CreateTopic(const std::string& name, int32_t partitions, int16_t replicas,
                          lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    lang::error result;
    lang::error closed = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      char err[512] = {0};
      rd_kafka_NewTopic_t* topic = rd_kafka_NewTopic_new(name.c_str(), partitions, replicas, err, sizeof err);
      if (!topic) {
        result = lang::NewError(err);
        return nullptr;
      }
      Call call(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS, deadline);
      rd_kafka_CreateTopics(rk, &topic, 1, call.options, call.queue);
      // librdkafka has copied the request by now, so the caller's object can go before the answer
      // arrives. The other requests below do the same.
      rd_kafka_NewTopic_destroy(topic);
      result = call.Await(deadline, RD_KAFKA_EVENT_CREATETOPICS_RESULT, [&](rd_kafka_event_t* ev) -> lang::error {
        size_t n = 0;
        const rd_kafka_topic_result_t** topics =
            rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
        return TopicResultError(topics, n);
      });
      return nullptr;
    });
    return closed ? closed : result;
  }

  // Topics are deleted independently. If one of three names fails, its error is returned although
  // the other two may be gone.
  lang::error DeleteTopics(const std::vector<std::string>& names, lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    lang::error result;
    lang::error closed = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      std::vector<rd_kafka_DeleteTopic_t*> topics;
      for (const auto& name : names) topics.push_back(rd_kafka_DeleteTopic_new(name.c_str()));
      Call call(rk, RD_KAFKA_ADMIN_OP_DELETETOPICS, deadline);
      rd_kafka_DeleteTopics(rk, topics.data(), topics.size(), call.options, call.queue);
      rd_kafka_DeleteTopic_destroy_array(topics.data(), topics.size());
      result = call.Await(deadline, RD_KAFKA_EVENT_DELETETOPICS_RESULT, [&](rd_kafka_event_t* ev) -> lang::error {
        size_t n = 0;
        const rd_kafka_topic_result_t** done =
            rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
        return TopicResultError(done, n);
      });
      return nullptr;
    });
    return closed ? closed : result;
  }

  lang::Result<std::vector<std::string>> ListTopics(lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    std::vector<std::string> names;
    lang::error err = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      const rd_kafka_metadata_t* md = nullptr;
      rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 1, nullptr, &md, RemainingMs(deadline));
      if (e) return KafkaError(e);
      for (int i = 0; i < md->topic_cnt; ++i) {
        // Topics the cluster reports with an error are left out and do not fail the whole listing.
        if (!md->topics[i].err) names.emplace_back(md->topics[i].topic);
      }
      rd_kafka_metadata_destroy(md);
      return nullptr;
    });
    if (err) return lang::Fail(err);
    return names;
  }

  // Asks for one partition after another under a single shared deadline, and a failure discards
  // what was gathered so far. The high mark is the offset after the last one: low 5 and high 8
  // span offsets 5, 6 and 7.
  lang::Result<std::map<int32_t, Watermarks>> ListOffsets(const std::string& topic, lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    std::map<int32_t, Watermarks> out;
    lang::error err = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      auto partitions = Partitions(rk, topic, deadline);
      if (!partitions) return partitions.error();
      for (int32_t p : *partitions) {
        int64_t low = 0, high = 0;
        rd_kafka_resp_err_t e =
            rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, RemainingMs(deadline));
        if (e) return KafkaError(e);
        out[p] = Watermarks{low, high};
      }
      return nullptr;
    });
    if (err) return lang::Fail(err);
    return out;
  }

  // A partition for which the group has no committed offset comes back with librdkafka's negative
  // invalid marker, not as an error, so callers must check for values below 0.
  lang::Result<std::map<int32_t, int64_t>> FetchGroupOffsets(const std::string& group, const std::string& topic,
                                                             const std::vector<int32_t>& partitions,
                                                             lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    std::map<int32_t, int64_t> out;
    lang::error result;
    lang::error closed = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      PartitionList list;
      for (int32_t p : partitions) list.Add(topic, p);
      rd_kafka_ListConsumerGroupOffsets_t* request = rd_kafka_ListConsumerGroupOffsets_new(group.c_str(), list.list);
      Call call(rk, RD_KAFKA_ADMIN_OP_LISTCONSUMERGROUPOFFSETS, deadline);
      rd_kafka_ListConsumerGroupOffsets(rk, &request, 1, call.options, call.queue);
      rd_kafka_ListConsumerGroupOffsets_destroy(request);
      result = call.Await(deadline, RD_KAFKA_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT,
                          [&](rd_kafka_event_t* ev) -> lang::error {
                            size_t n = 0;
                            const rd_kafka_group_result_t** groups = rd_kafka_ListConsumerGroupOffsets_result_groups(
                                rd_kafka_event_ListConsumerGroupOffsets_result(ev), &n);
                            return GroupResult(groups, n, &out);
                          });
      return nullptr;
    });
    if (closed) return lang::Fail(closed);
    if (result) return lang::Fail(result);
    return out;
  }

  // Writes the offset on behalf of the group without joining it. The broker refuses this while the
  // group has active members, so stop its consumers first.
  lang::error CommitGroupOffset(const std::string& group, const std::string& topic, int32_t partition,
                                int64_t offset, lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    lang::error result;
    lang::error closed = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      PartitionList list;
      list.Add(topic, partition)->offset = offset;
      rd_kafka_AlterConsumerGroupOffsets_t* request =
          rd_kafka_AlterConsumerGroupOffsets_new(group.c_str(), list.list);
      Call call(rk, RD_KAFKA_ADMIN_OP_ALTERCONSUMERGROUPOFFSETS, deadline);
      rd_kafka_AlterConsumerGroupOffsets(rk, &request, 1, call.options, call.queue);
      rd_kafka_AlterConsumerGroupOffsets_destroy(request);
      result = call.Await(deadline, RD_KAFKA_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT,
                          [&](rd_kafka_event_t* ev) -> lang::error {
                            size_t n = 0;
                            const rd_kafka_group_result_t** groups = rd_kafka_AlterConsumerGroupOffsets_result_groups(
                                rd_kafka_event_AlterConsumerGroupOffsets_result(ev), &n);
                            return GroupResult(groups, n, nullptr);
                          });
      return nullptr;
    });
    return closed ? closed : result;
  }

  lang::error DeleteGroupOffsets(const std::string& group, const std::string& topic, lang::Duration limit) override {
    auto deadline = DeadlineAfter(limit);
    lang::error result;
    lang::error closed = client_->WithHandle([&](rd_kafka_t* rk) -> lang::error {
      // Offsets are deleted per partition, so the partitions are looked up first. An unknown topic
      // therefore ends the call here with the kind from ErrUnknownTopicOrPartition. The broker
      // also refuses partitions of a topic the group is still subscribed to.
      auto partitions = Partitions(rk, topic, deadline);
      if (!partitions) {
        result = partitions.error();
        return nullptr;
      }
      PartitionList list;
      for (int32_t p : *partitions) list.Add(topic, p);
      rd_kafka_DeleteConsumerGroupOffsets_t* request =
          rd_kafka_DeleteConsumerGroupOffsets_new(group.c_str(), list.list);
      Call call(rk, RD_KAFKA_ADMIN_OP_DELETECONSUMERGROUPOFFSETS, deadline);
      rd_kafka_DeleteConsumerGroupOffsets(rk, &request, 1, call.options, call.queue);
      rd_kafka_DeleteConsumerGroupOffsets_destroy(request);
      result = call.Await(deadline, RD_KAFKA_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT,
                          [&](rd_kafka_event_t* ev) -> lang::error {
                            size_t n = 0;
                            const rd_kafka_group_result_t** groups = rd_kafka_DeleteConsumerGroupOffsets_result_groups(
                                rd_kafka_event_DeleteConsumerGroupOffsets_result(ev), &n);
                            return GroupResult(groups, n, nullptr);
                          });
      return nullptr;
    });
    return closed ? closed : result;
  }

  // Closes the client itself, so anything else using the same client finds it closed too.
  void Close() override { client_->Close(); }

 private:
  // One administration request: its options and the queue its result
  // arrives on.
  struct Call {
    Call(rd_kafka_t* rk, rd_kafka_admin_op_t op, Steady::time_point deadline)
        : options(rd_kafka_AdminOptions_new(rk, op)), queue(rd_kafka_queue_new(rk)) {
      char err[256];
      // At least 1 ms is requested, even if the deadline has passed.
      int ms = std::max(RemainingMs(deadline), 1);
      rd_kafka_AdminOptions_set_request_timeout(options, ms, err, sizeof err);
      // The operation timeout is how long the broker may take to complete the topic change before
      // it answers. librdkafka rejects this option for the group offset operations.
      if (op == RD_KAFKA_ADMIN_OP_CREATETOPICS || op == RD_KAFKA_ADMIN_OP_DELETETOPICS) {
        rd_kafka_AdminOptions_set_operation_timeout(options, ms, err, sizeof err);
      }
    }
    ~Call() {
      rd_kafka_AdminOptions_destroy(options);
      rd_kafka_queue_destroy(queue);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    lang::error Await(Steady::time_point deadline, rd_kafka_event_type_t type,
                      const std::function<lang::error(rd_kafka_event_t*)>& read) {
      // librdkafka ends the request itself at its time-out; the margin
      // covers the delivery of that answer.
      auto hard = deadline + std::chrono::seconds(1);
      // With a limit of 5 seconds this waits up to about 6. Events of another type are dropped
      // without ending the wait.
      while (RemainingMs(hard) > 0) {
        rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, std::min(kSliceMs, RemainingMs(hard)));
        if (!ev) continue;
        if (rd_kafka_event_type(ev) != type) {
          rd_kafka_event_destroy(ev);
          continue;
        }
        lang::error err;
        if (rd_kafka_event_error(ev)) {
          err = KafkaError(rd_kafka_event_error(ev), rd_kafka_event_error_string(ev));
        } else {
          // What read gets from the event is owned by the event and destroyed right after, so it
          // must copy whatever it keeps.
          err = read(ev);
        }
        rd_kafka_event_destroy(ev);
        return err;
      }
      return TimedOut();
    }

    rd_kafka_AdminOptions_t* options;
    rd_kafka_queue_t* queue;
  };

  // Returns the first failure in the list; later ones are not reported.
  static lang::error TopicResultError(const rd_kafka_topic_result_t** topics, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (rd_kafka_resp_err_t e = rd_kafka_topic_result_error(topics[i])) {
        return KafkaError(e, rd_kafka_topic_result_error_string(topics[i]));
      }
    }
    return nullptr;
  }

  // Checks each group's own error and then its partitions, stopping at the first failure. offsets
  // may be null when only success matters; when it is given, it can already hold some entries if
  // an error is returned, so callers use it only on success.
  static lang::error GroupResult(const rd_kafka_group_result_t** groups, size_t n,
                                 std::map<int32_t, int64_t>* offsets) {
    for (size_t i = 0; i < n; ++i) {
      if (const rd_kafka_error_t* e = rd_kafka_group_result_error(groups[i])) {
        return KafkaError(rd_kafka_error_code(e), rd_kafka_error_string(e));
      }
      const rd_kafka_topic_partition_list_t* parts = rd_kafka_group_result_partitions(groups[i]);
      for (int j = 0; parts && j < parts->cnt; ++j) {
        if (parts->elems[j].err) return KafkaError(parts->elems[j].err);
        if (offsets) (*offsets)[parts->elems[j].partition] = parts->elems[j].offset;
      }
    }
    return nullptr;
  }

  // The topic's partition numbers from the cluster's metadata.
  static lang::Result<std::vector<int32_t>> Partitions(rd_kafka_t* rk, const std::string& topic,
                                                       Steady::time_point deadline) {
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    if (!rkt) return lang::Fail(KafkaError(rd_kafka_last_error()));
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t e = rd_kafka_metadata(rk, 0, rkt, &md, RemainingMs(deadline));
    // The topic handle was needed only to narrow the metadata request to this topic, so it is
    // released before the outcome is checked.
    rd_kafka_topic_destroy(rkt);
    if (e) return lang::Fail(KafkaError(e));
    std::vector<int32_t> out;
    lang::error err;
    for (int i = 0; i < md->topic_cnt; ++i) {
      if (topic != md->topics[i].topic) continue;
      if (md->topics[i].err) {
        err = KafkaError(md->topics[i].err);
        break;
      }
      for (int j = 0; j < md->topics[i].partition_cnt; ++j) out.push_back(md->topics[i].partitions[j].id);
    }
    rd_kafka_metadata_destroy(md);
    if (err) return lang::Fail(err);
    // A reply without partitions for the topic is reported like a missing topic, so a successful
    // result is never empty.
    if (out.empty()) return lang::Fail(KafkaError(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART));
    std::sort(out.begin(), out.end());
    return out;
  }

  ClientPtr client_;
};

}  // namespace

// The client must not be null, as the admin calls use it without checking.
AdminPtr NewAdmin(ClientPtr client) { return std::make_shared<RdAdmin>(std::move(client)); }

}  // namespace framework::plugins::queue::kafka_queue
