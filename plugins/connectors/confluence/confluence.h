// File: confluence.h
// The Confluence connector ("confluence"): the pages of one space, and
// optionally its blog posts and attachments, through Confluence's content
// search (CQL, 25 results a request, following `_links.next`). Each answer
// goes on as one batch; the rendered HTML of pages becomes plain text with
// rules for Confluence's macros. Every run is a full crawl under stable ids.
//
//   confluence:
//     endpoint: "https://wiki.example/confluence"   # with its context path
//     username: "ann"          # with token: basic authentication
//     token: "..."             # alone: a bearer token
//     space: "ENG"
//     enable_blogposts: true
//     enable_attachments: false
//
// Requests use the named HTTP client "confluence" (its time-out applies)
// under the pipeline's context, so cancelling the run stops a request in
// flight.
//
// Threads: a run does everything on its pipeline's thread, one request at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::connectors::confluence {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace rest = plugins::connectors::common::rest;

inline constexpr std::string_view kName = "confluence";
inline constexpr int kLimit = 25;
inline constexpr std::string_view kExpand = "body.view,history,version,metadata,extensions,space";

struct Config {
  std::string Endpoint;
  std::string Username;
  framework::core::config::SecretString Token;
  std::string Space;
  bool EnableBlogposts = false;
  bool EnableAttachments = false;
};
DECLARE_RECORD(Config);

struct Storage {
  std::string Value;
  std::string Representation;
};
DECLARE_RECORD(Storage);

struct Body {
  std::optional<confluence::Storage> Storage;
  std::optional<confluence::Storage> View;
};
DECLARE_RECORD(Body);

struct User {
  std::string Type;
  std::string Username;
  std::string UserKey;
  std::string AccountID;
  std::string DisplayName;
};
DECLARE_RECORD(User);

struct Version {
  int64_t Number = 0;
  bool MinorEdit = false;
  std::string Message;
  std::optional<User> By;
  std::string When;
};
DECLARE_RECORD(Version);

struct Space {
  int64_t ID = 0;
  std::string Key;
  std::string Name;
  std::string Type;
  std::string Status;
};
DECLARE_RECORD(Space);

struct History {
  bool Latest = false;
  std::optional<User> CreatedBy;
  std::string CreatedDate;
};
DECLARE_RECORD(History);

struct Links {
  std::string Base;
  std::string TinyUI;
  std::string WebUI;
  std::string Download;
};
DECLARE_RECORD(Links);

struct Extensions {
  std::string MediaType;
  int64_t FileSize = 0;
};
DECLARE_RECORD(Extensions);

struct Content {
  std::string ID;
  std::string Type;
  std::string Status;
  std::string Title;
  std::optional<confluence::Body> Body;
  std::optional<confluence::Version> Version;
  std::optional<confluence::Space> Space;
  std::optional<confluence::History> History;
  std::optional<confluence::Links> Links;
  std::optional<confluence::Extensions> Extensions;
};
DECLARE_RECORD(Content);

struct SearchLinks {
  std::string Base;
  std::string Content;
  std::string Next;
  std::string Self;
};
DECLARE_RECORD(SearchLinks);

struct SearchContentResponse {
  std::vector<confluence::Content> Results;
  int Start = 0;
  int Limit = 0;
  int Size = 0;
  std::optional<SearchLinks> Links;

  std::string Next() const { return Links ? Links->Next : ""; }
};
DECLARE_RECORD(SearchContentResponse);

class ConfluenceHandler {
 public:
  // The endpoint (an absolute http(s) URL) without trailing "/".
  ConfluenceHandler(rest::Client api, std::string endpoint) : api_(std::move(api)), endpoint_(std::move(endpoint)) {}

  lang::Result<SearchContentResponse> SearchContent(const lang::Context& ctx, const std::string& cql, int limit,
                                                    const std::vector<std::string>& expand) const;
  // Follows a `_links.next` value: a path below the endpoint.
  lang::Result<SearchContentResponse> SearchNextContent(const lang::Context& ctx, const std::string& next) const;

 private:
  lang::Result<SearchContentResponse> request(const lang::Context& ctx, const std::string& path,
                                              const rest::Query& query) const;
  rest::Client api_;
  std::string endpoint_;
};

lang::Result<ConfluenceHandler> NewConfluenceHandler(const std::string& endpoint, const std::string& username,
                                                     const std::string& token);

// The rendered HTML as plain text, with Confluence's macro labels and code
// panels; see the rules in the .cpp.
std::string htmlToText(std::string_view html);

lang::Result<core::Document> transformToDocument(const Content& content, const std::string& endpoint,
                                                 const core::DataSource& datasource);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "confluence".
void Register();

}  // namespace plugins::connectors::confluence
