// File: replay.h
// The processor "replay": sends a script of recorded HTTP requests, one after
// the other, to one host (typically the search engine): index templates,
// settings and documents written as text. ReplayLines, its line engine, is
// also called directly by the first-run setup.
//
//   # a comment            // also a comment
//   PUT /my-index
//   {"settings": {...}}
//   POST /my-index/_bulk
//   {"index": {}}
//   {"field": 1}
//
// A request line starts with GET, PUT, POST or DELETE (method, then path
// with query); the lines after it are its body, joined by "\n" (a "_bulk"
// body also ends with one). A status above 210 fails the request (except 404
// for DELETE) and stops the script. Requests go through the process-wide
// client "replay" (dual-stack, 1000 connections per host, 10 s timeouts,
// TLS verified), which any thread may use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"

namespace framework::lib::briskhttp {
class Request;
class Response;
class RequestResponsePool;
}  // namespace framework::lib::briskhttp

namespace framework::plugins::replay {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace config = framework::core::config;
namespace brisk = framework::lib::briskhttp;

struct Config {
  std::string Schema = "http";
  std::string Host = "localhost:9200";
  // The script; empty: the processor does nothing. A relative name that is
  // not found is looked up in the data directory.
  std::string Filename;
  std::string InputQueue;
  // Basic authentication, only when both are set.
  std::string Username;
  std::string Password;
};
DECLARE_RECORD(Config);

class ReplayProcessor final : public pipeline::Processor {
 public:
  explicit ReplayProcessor(Config cfg);
  ~ReplayProcessor() override;
  std::string Name() const override { return "replay"; }
  // Runs the script; always none. Outside debug mode a failure is logged and
  // recorded on the context as "replay processor panic: %v".
  lang::error Process(pipeline::Context* ctx) override;
  lang::error Stop() { return nullptr; }

 private:
  Config config_;
  std::unique_ptr<brisk::RequestResponsePool> HTTPPool;
};

// The constructor registered as "replay". Error: "failed to unpack the
// configuration of flow_runner processor: %s".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

struct ReplayResult {
  size_t count = 0;
  lang::error err;  // always none: failures are raised
  bool canceled = false;
};

// Runs the script `lines` with the given request and response objects; of
// `ctx` only IsCanceled is consulted. (0, none, true) when the context was
// canceled before a line, else (number of lines, none, false). A malformed
// script and a failed request throw lang::Panic carrying the error:
// "request meta is not valid : %v", "request meta is not set, but found
// body: %v", "%s %s \n%s" (method, URI, response body) or the transport's.
ReplayResult ReplayLines(brisk::Request* req, brisk::Response* resp, pipeline::Context* ctx,
                         const std::vector<std::string>& lines, const std::string& schema, const std::string& host,
                         const std::string& username, const std::string& password);

// Registers "replay".
void RegisterReplayProcessor();

}  // namespace framework::plugins::replay
