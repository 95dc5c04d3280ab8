// File: notion.h
// The Notion connector ("notion"): every page and database an integration
// token can see, through Notion's search (POST /v1/search, paged by
// `start_cursor`), with the text of each page's top-level blocks. One
// document per result. Every run is a full crawl under stable ids.
//
//   notion:
//     token: "secret_..."      # sent as a bearer token
//
// A failed search ends the run with its error; a page whose blocks cannot
// be read goes on without content. A cursor the service hands out twice
// ends the paging, so a peer cannot make a run loop.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::notion {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "notion";
inline constexpr std::string_view kAPIURL = "https://api.notion.com";
inline constexpr std::string_view kNotionVersion = "2022-06-28";

struct Config {
  framework::core::config::SecretString Token;
};
DECLARE_RECORD(Config);

struct TitleItem {
  std::string Type;
  std::string PlainText;
  std::string Href;
};
DECLARE_RECORD(TitleItem);

struct ParentInfo {
  std::string Type;
  std::string DatabaseID;
  std::string PageID;
};
DECLARE_RECORD(ParentInfo);

struct SearchItem {
  std::string Object;
  std::string ID;
  std::optional<lang::Time> CreatedTime;
  std::optional<lang::Time> LastEditedTime;
  bool Archived = false;
  lang::Value Properties;
  std::vector<TitleItem> Title;
  std::optional<ParentInfo> Parent;
  lang::Value Cover;
  lang::Value Icon;
  lang::Value CreatedBy;
  lang::Value LastEditedBy;
  std::string URL;
};
DECLARE_RECORD(SearchItem);

struct SearchResult {
  std::string Object;
  std::vector<SearchItem> Results;
  std::string NextCursor;
  bool HasMore = false;
  std::string Type;
};
DECLARE_RECORD(SearchResult);

struct BlockChildrenResponse {
  std::string Object;
  std::vector<lang::Value> Results;
  std::string NextCursor;
  bool HasMore = false;
};
DECLARE_RECORD(BlockChildrenResponse);

// A block as Notion sends it.
struct Block {
  lang::Value Raw;

  // Its `type` when that is a string, else empty.
  std::string Type() const;
  // The `plain_text` of each element of `<blockType>.rich_text` that is an
  // object with a string `plain_text`.
  std::vector<std::string> GetRichTextSliceBy(std::string_view blockType) const;
};

// The requests of one run.
class API {
 public:
  explicit API(const std::string& token);

  // Every search page in order, each handed to `page`; stops at the first
  // error.
  lang::error search(const lang::Context& ctx, const std::function<void(const SearchResult&)>& page) const;
  // The text of the page's top-level blocks, one line per block.
  lang::Result<std::string> fetchPageContent(const lang::Context& ctx, const std::string& pageID) const;

 private:
  lang::Result<rest::Response> execute(const lang::Context& ctx, const std::string& method, const std::string& path,
                                       const std::string& body, const rest::Query& query = {}) const;
  rest::Client api_;
};

std::string extractTitle(const SearchItem& item);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

  Config Settings;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "notion".
void Register();

}  // namespace plugins::connectors::notion
