// File: producer.h
// Producer: the writer of one Kafka-backed queue, kept by the module for
// every user of the queue. Any thread.
//
//   auto p = kafkaQueue->AcquireProducer(qcfg);
//   std::vector<queue::ProduceRequest> reqs{{"", "", "doc"}};   // "" = the queue's topic
//   std::vector<queue::ProduceResponse> resp;
//   lang::error err = (*p)->Produce(reqs, resp);
#pragma once

#include <string>
#include <vector>

#include "framework/core/queue/consumer.h"
#include "framework/plugins/queue/kafka_queue/client.h"

namespace framework::plugins::queue::kafka_queue {

class Producer final : public queue::ProducerAPI {
 public:
  Producer(std::string id, ClientPtr client, queue::QueueConfigPtr cfg)
      : ID(std::move(id)), client(std::move(client)), cfg(std::move(cfg)) {}

  // Writes one record per request in one synchronous call (10 s): topic the
  // request's Topic, else the queue's; a fresh key (the request's Key is not
  // sent). Appends a response per written record and returns the first
  // error. No client: panics with "invalid request".
  lang::error Produce(std::vector<queue::ProduceRequest>& requests,
                      std::vector<queue::ProduceResponse>& responses) override;
  // The producer stays open for the queue's next user.
  lang::error Close() override { return nullptr; }

  const std::string ID;

 private:
  ClientPtr client;
  queue::QueueConfigPtr cfg;
};

// The current time in milliseconds since 1970.
int64_t NowMs();

}  // namespace framework::plugins::queue::kafka_queue
