// File: http.h
// The processor "http": sends every message of the batch found in the
// context (under `message_field`, where the queue consumer puts it) as the
// body of one request, trying `hosts` in order until one answers with a
// status of `valid_status_code`. A message that no host accepted raises a
// failure, so inside the consumer's chain the batch is not committed and is
// read again.
//
//   processor:
//     - consumer:
//         queue_selector: {keys: [events]}
//         processor:
//           - http:
//               hosts: ["10.0.0.1:8080", "10.0.0.2:8080"]
//               method: POST
//               path: /ingest/$[[queue_name]]
//               compress: true
//
// Path variables are filled from the context, each value percent-encoded as
// one path segment. Process may run on several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"

namespace framework::lib::briskhttp {
class Client;
class RequestResponsePool;
}  // namespace framework::lib::briskhttp
namespace framework::lib::placeholder {
class Template;
}
namespace framework::core::rate {
class Limiter;
}

namespace framework::plugins::http {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;

struct Config {
  std::string MessageField = "messages";
  std::string Schema;
  std::vector<std::string> Hosts;
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  config::BasicAuth BasicAuth;
  config::TLSConfig TLSConfig;
  bool Compress = false;
  int CompressionThreshold = 1024;
  // [200, 201] when the entry has none (a configured list replaces it).
  std::vector<int> ValidStatusCode;
  int MaxSendingQPS = 0;
  int MaxConnectionPerNode = 0;
  int MaxResponseSize = 0;
  lang::Duration MaxConnWaitTimeout = lang::Duration::Seconds(10);
  lang::Duration MaxIdleConnDuration = lang::Duration::Seconds(10);
  lang::Duration MaxConnDuration;
  lang::Duration Timeout = lang::Duration::Seconds(10);
  lang::Duration ReadTimeout = lang::Duration::Seconds(10);
  lang::Duration WriteTimeout = lang::Duration::Seconds(10);
  int ReadBufferSize = 0;
  int WriteBufferSize = 0;
};
DECLARE_RECORD(Config);

class HTTPProcessor final : public pipeline::Processor {
 public:
  // `hasBasicAuth` and `hasTLS`: whether the entry holds those sections.
  HTTPProcessor(Config cfg, bool hasBasicAuth, bool hasTLS);
  ~HTTPProcessor() override;
  std::string Name() const override { return "http"; }
  // Sends the batch; raises on a message that was not delivered. Returns none.
  lang::error Process(pipeline::Context* ctx) override;

 private:
  std::string WorkOutPath(pipeline::Context* ctx) const;

  Config config_;
  bool hasBasicAuth_;
  std::unique_ptr<framework::lib::briskhttp::Client> client_;
  std::unique_ptr<framework::lib::placeholder::Template> pathTemplate_;
  framework::core::rate::Limiter* rater_ = nullptr;
  std::unique_ptr<framework::lib::briskhttp::RequestResponsePool> httpPool_;
};

// The constructor registered as "http". Error: "failed to unpack the
// configuration of http processor: %w". A malformed path template panics.
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "http" (once per process).
void Register();

namespace internal {
// The request text with the values of credential headers masked:
// Authorization, Proxy-Authorization, Cookie, and any header whose name
// holds "token", "key", "secret" or "auth".
std::string MaskedRequestText(std::string_view text);
}  // namespace internal

}  // namespace framework::plugins::http
