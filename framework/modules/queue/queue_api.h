// File: queue_api.h
// The queue routes of the API server: statistics of every queue (depth,
// consumers and their committed offsets, storage use), reading messages
// from any offset with a consumer of the request's own that commits
// nothing, reading and moving a consumer's committed offset, and deleting
// consumers or queues one by one or by selector. Every operation goes
// through the queue facade, whatever backend serves the queue.
//
//   GET    /queue/stats                               all queues, by backend
//   GET    /queue/:id/stats                           one queue
//   GET    /queue/:id/_scroll?offset=0,0&size=5       read messages
//   DELETE /queue/:id                                 delete a queue
//   DELETE /queue/_search                             by {"selector":{…}}
//   PUT    /queue/:id/consumer/:consumer_id/offset?offset=3,100
//   GET    /queue/:id/consumer/:consumer_id/offset
//   DELETE /queue/:id/consumer/:consumer_id
//   DELETE /queue/consumer/_search                    by {"selector":{…}}
//
// A queue in a path is found by name, then by identifier; the consumer
// routes take the queue's identifier. The routes carry no login: only the
// API server's loopback binding keeps reading bodies and moving offsets
// local. Handlers keep no state and run on any request thread.
#pragma once

#include <string>

#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/queue/queue_config.h"

namespace framework::modules::queue {

namespace lang = framework::core::lang;
namespace api = framework::core::api;
namespace router = framework::core::api::router;
namespace httpserver = framework::lib::httpserver;
namespace core_queue = framework::core::queue;

// The three switches of the statistics routes, as read from the request
// (each is on unless exactly "false"; use_key "false" keys by identifier).
struct StatsFlags {
  std::string Metadata = "true";
  std::string Consumers = "true";
  std::string UseKey = "false";
};

struct API : api::Handler {
  void getQueuesStats(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getQueueStats(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void scrollMessages(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteQueue(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteQueuesBySelector(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void resetConsumerOffset(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getConsumerOffset(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteConsumer(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteConsumersBySelector(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

  StatsFlags ReadStatsFlags(httpserver::Request& r) const;
};

// Puts the statistics of one queue into `target` under its identifier (or
// its name, see StatsFlags). `backend` is the facade's backend name ("" for
// a queue named in a path); a "kafka" queue without definition gets one
// named after its identifier. "queue [%v] was not found" otherwise.
lang::error FillQueueStats(const std::string& backend, const std::string& id, const StatsFlags& flags,
                           lang::Map& target);

// Deletes a queue found by name or identifier: its definition, its
// consumers with their offsets, its data, then writes the local copy of the
// definitions. A queue that does not exist is no error.
lang::error DeleteQueueByID(const std::string& id);

// Reads {"selector": {"labels":{…}, "ids":[…], "keys":[…]}} (key case does
// not matter). False in `found` when the body holds no selector.
struct SelectorRequest {
  bool found = false;
  core_queue::QueueSelector selector;
};
lang::Result<SelectorRequest> ParseSelectorRequest(std::string_view body);

// Registers the routes on the API server, once per process.
void RegisterAPI();

}  // namespace framework::modules::queue
