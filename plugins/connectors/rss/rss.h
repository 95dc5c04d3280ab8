// File: rss.h
// The feed connector ("rss"): every item of each configured RSS 2.0 or
// Atom feed becomes one document, identified by connector, datasource and
// the item's GUID (its link when it has none), so a re-run overwrites the
// same documents.
//
//   rss:
//     urls: ["https://blog.example/feed.xml"]
//
// A feed that cannot be fetched (transfer failure or an answer other than
// 2xx) or parsed is logged and skipped; the run goes on and succeeds.
// Feeds are parsed with network access and entity expansion off.
//
// Threads: a run does everything on its pipeline's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::rss {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "rss";

struct Config {
  std::vector<std::string> Urls;
};
DECLARE_RECORD(Config);

// One item as RSS and Atom share it.
struct FeedItem {
  std::string Title;
  std::string Description;
  std::string Content;
  std::string Link;
  std::string GUID;
  std::optional<lang::Time> Published;
  std::optional<lang::Time> Updated;
  std::vector<std::string> Authors;
  std::vector<std::string> Categories;
};

struct Feed {
  std::vector<FeedItem> Items;
};

// The items of an RSS 2.0 (or 1.0) or Atom document, in document order.
// Errors: "failed to parse feed: %s" for bad XML, "unknown feed type" for
// any other document.
lang::Result<Feed> ParseFeed(std::string_view body);

// A feed date: RFC 3339, or RFC 1123/822 (with or without the weekday,
// two- or four-digit year, a numeric or named zone); none otherwise.
std::optional<lang::Time> ParseFeedTime(std::string_view text);

core::Document MakeDocument(const FeedItem& item, const core::Connector& connector,
                            const core::DataSource& datasource);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "rss".
void Register();

}  // namespace plugins::connectors::rss
