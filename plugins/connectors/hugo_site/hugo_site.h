// File: hugo_site.h
// The static-site connector ("hugo_site"): each configured URL names a JSON
// index of a generated site (an array with one entry per page); every entry
// becomes one "web_page" document whose id derives from the page's full
// URL. Each index goes through the datasource's enrichment pipeline as one
// batch.
//
//   hugo_site:
//     urls: ["https://docs.example/index.json"]
//
// A transfer failure, an index that is not a JSON array and an unusable page
// URL end the run with an error; documents of earlier indexes stay sent.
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

namespace plugins::connectors::hugo_site {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "hugo_site";

struct Config {
  std::vector<std::string> Urls;
};
DECLARE_RECORD(Config);

// One entry of a site's index.
struct HugoDocument {
  std::string Category;
  std::string Content;
  std::string Subcategory;
  std::string Summary;
  std::vector<std::string> Tags;
  std::string Title;
  std::string URL;
  std::string Created;
  std::string Updated;
  std::string Lang;
};
DECLARE_RECORD(HugoDocument);

// The time of an RFC 3339 text with a zone; none otherwise.
std::optional<lang::Time> ParseTimestamp(std::string_view text);

// The page's full URL: an absolute page URL as it stands, a relative one
// resolved (RFC 3986) against the seed's scheme and host with the path "/".
// A blank page URL gives "". Errors: "invalid seed URL: %w",
// "invalid document URL %q: %w".
lang::Result<std::string> getFullURL(std::string_view seedURL, std::string_view pageURL);

// The document of one entry (id from connector id, datasource id and full URL).
core::Document MakeDocument(const HugoDocument& entry, const std::string& fullURL, const core::Connector& connector,
                            const core::DataSource& datasource);

class Processor final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "hugo_site".
void Register();

}  // namespace plugins::connectors::hugo_site
