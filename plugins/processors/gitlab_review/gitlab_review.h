// File: gitlab_review.h
// The pipeline processor "gitlab_incoming_message" of the webhook road: it
// turns a GitLab merge-request event ("body_bytes") into the document under
// "document" and, for the configured actions on allowed projects, has a
// summary assistant look at the changed files batch by batch and a report
// assistant write one review, posted back to the merge request as a note.
//
//   gitlab_review::Register();   // once, at start-up
//
// A processor is built for one pipeline run (it asks GitLab for its version
// when built) and used by that run's thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/version.h"
#include "plugins/processors/gitlab_review/curl_route.h"
#include "plugins/processors/gitlab_review/records.h"

namespace framework::core::api::httpclient {
class HTTPClient;
}

namespace plugins::processors::gitlab_review {

namespace pipeline = framework::core::pipeline;
namespace config = framework::core::config;
namespace util = framework::core::util;

inline constexpr std::string_view kProcessorName = "gitlab_incoming_message";

void Register();

// The endpoint without trailing slashes, "/", the path without leading
// slashes and, with query values, "?" and the pairs URL-encoded (keys
// sorted).
std::string JoinAPIURL(std::string_view endpoint, std::string_view path,
                       const std::map<std::string, std::string>& query);

// The first `n` bytes, backed off to a code-point boundary, then "..."
// when the text is longer than `n`.
std::string CutToBudget(std::string_view text, int64_t n);

// The document title for the event's action.
std::string TitleFor(const MergeRequestEvent& event);

// Whether the event's project is listed (by id or path_with_namespace).
bool ProjectAllowed(const std::vector<std::string>& allowed, const EventProject& project);

struct HTTPResult {
  int StatusCode = 0;
  std::string Body;
};

class Processor final : public pipeline::Processor {
 public:
  // Unpacks, checks and asks GitLab for its version.
  static lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

  std::string Name() const override { return std::string(kProcessorName); }
  lang::error Process(pipeline::Context* ctx) override;

  // Adds "PRIVATE-TOKEN" and sends by the configured route. A status of 400
  // or more, or a GitLab error body ("message" or "error"), is an error.
  lang::Result<HTTPResult> ExecuteRequest(const lang::Context& ctx, CurlRequest req) const;

 private:
  explicit Processor(Config cfg) : config_(std::move(cfg)) {}

  lang::Result<std::string> get(const lang::Context& ctx, const std::string& path,
                                const std::map<std::string, std::string>& query = {}) const;
  lang::error review(const lang::Context& ctx, const core::Document& doc, const MergeRequestEvent& event) const;
  lang::error reviewBatches(const lang::Context& ctx, const core::Document& doc, const MergeRequestEvent& event,
                            const std::string& details, std::vector<std::string>& summaries,
                            int page, const std::vector<std::pair<std::string, lang::Value>>& files) const;
  lang::error postReply(const lang::Context& ctx, const MergeRequestEvent& event, const std::string& body) const;

  Config config_;
  util::Version version_;
  std::shared_ptr<framework::core::api::httpclient::HTTPClient> client_;
};

}  // namespace plugins::processors::gitlab_review
