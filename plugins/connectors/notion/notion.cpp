/*
 * Collects what a Notion token can find through the search endpoint and turns each result into a
 * document. Plugin::Fetch passes a callback to API::search, which calls it once per result page;
 * for items of type "page" the callback makes further requests through fetchPageContent to gather
 * the text. Both request loops follow cursors and remember those already seen. Everything runs
 * synchronously inside Fetch, so documents from earlier result pages have already been collected
 * if a later request fails.
 */
#include "plugins/connectors/notion/notion.h"

#include <set>

#include "core/connector_document.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"

namespace plugins::connectors::notion {

namespace errors = framework::core::errors;
namespace httpclient = framework::core::api::httpclient;

DESCRIBE_RECORD(Config, NO_BASES, (Token, R"(config:"token" json:"token")"));
DESCRIBE_RECORD(TitleItem, NO_BASES, (Type, R"(json:"type")"), (PlainText, R"(json:"plain_text")"),
                (Href, R"(json:"href")"));
DESCRIBE_RECORD(ParentInfo, NO_BASES, (Type, R"(json:"type")"), (DatabaseID, R"(json:"database_id")"),
                (PageID, R"(json:"page_id")"));
DESCRIBE_RECORD(SearchItem, NO_BASES, (Object, R"(json:"object")"), (ID, R"(json:"id")"),
                (CreatedTime, R"(json:"created_time")"), (LastEditedTime, R"(json:"last_edited_time")"),
                (Archived, R"(json:"archived")"), (Properties, R"(json:"properties")"), (Title, R"(json:"title")"),
                (Parent, R"(json:"parent")"), (Cover, R"(json:"cover")"), (Icon, R"(json:"icon")"),
                (CreatedBy, R"(json:"created_by")"), (LastEditedBy, R"(json:"last_edited_by")"),
                (URL, R"(json:"url")"));
DESCRIBE_RECORD(SearchResult, NO_BASES, (Object, R"(json:"object")"), (Results, R"(json:"results")"),
                (NextCursor, R"(json:"next_cursor")"), (HasMore, R"(json:"has_more")"), (Type, R"(json:"type")"));
DESCRIBE_RECORD(BlockChildrenResponse, NO_BASES, (Object, R"(json:"object")"), (Results, R"(json:"results")"),
                (NextCursor, R"(json:"next_cursor")"), (HasMore, R"(json:"has_more")"));

namespace {

// Returns null for a value that is not a map as well as for a missing key, so callers can step
// into unknown JSON with a single null check.
const lang::Value* Member(const lang::Value& v, std::string_view key) { return v.IsMapLike() ? v.Find(key) : nullptr; }

std::string Trim(std::string_view s) { return std::string(lang::TrimSpaceASCII(s)); }

}  // namespace

std::string Block::Type() const {
  const lang::Value* t = Member(Raw, "type");
  return t && t->IsString() ? t->AsString() : "";
}

// A block keeps its text under a key named after its own type.
// {"type":"paragraph","paragraph":{"rich_text":[{"plain_text":"Hi"}]}} with "paragraph" gives one
// element, "Hi". Missing or wrongly typed parts give an empty or shorter list, not an error.
std::vector<std::string> Block::GetRichTextSliceBy(std::string_view blockType) const {
  std::vector<std::string> out;
  const lang::Value* member = Member(Raw, blockType);
  const lang::Value* rich = member ? Member(*member, "rich_text") : nullptr;
  if (!rich || !rich->IsList()) return out;
  for (const lang::Value& item : rich->AsList()) {
    const lang::Value* text = Member(item, "plain_text");
    if (text && text->IsString()) out.push_back(text->AsString());
  }
  return out;
}

API::API(const std::string& token)
    : api_(httpclient::GetHttpClient(std::string(kName)), std::string(kAPIURL),
           {{"Authorization", lang::Sprintf("Bearer %s", token)}, {"Notion-Version", std::string(kNotionVersion)}}) {}

// The body is used only for POST and the query only otherwise. An error with an HTTP status is
// reworded to show it; one without (status 0) is passed on unchanged.
lang::Result<rest::Response> API::execute(const lang::Context& ctx, const std::string& method,
                                          const std::string& path, const std::string& body,
                                          const rest::Query& query) const {
  lang::Result<rest::Response> res = method == "POST" ? api_.Post(ctx, path, body) : api_.Get(ctx, path, query);
  if (!res) {
    if (const int status = rest::StatusOf(res.error()); status != 0) {
      return lang::Fail(errors::Errorf("Notion API error: status %d, body: %s", status, res.error().Error()));
    }
    return lang::Fail(res.error());
  }
  return res;
}

// The first request sends "{}", later ones {"start_cursor": ...} with the cursor from the previous
// answer. The page callback runs before the next request is made, so only one decoded result page
// is held at a time.
lang::error API::search(const lang::Context& ctx, const std::function<void(const SearchResult&)>& page) const {
  std::string cursor;
  std::set<std::string> seen;
  for (;;) {
    std::string body = "{}";
    if (!cursor.empty()) {
      lang::Map m{{"start_cursor", lang::Value(cursor)}};
      body.clear();
      if (lang::error err = lang::json::Write(body, lang::Value(std::move(m)))) return err;
    }
    lang::Result<rest::Response> res = execute(ctx, "POST", "/v1/search", body);
    if (!res) return res.error();
    SearchResult result;
    if (lang::error err = lang::json::Decode(res->Body, result)) {
      return errors::Errorf("Error parsing response: %v", err);
    }
    page(result);
    // Ends on an empty cursor, or on one seen before, which would otherwise repeat the same pages
    // forever.
    if (result.NextCursor.empty() || !seen.insert(result.NextCursor).second) return nullptr;
    cursor = result.NextCursor;
  }
}

// Reads the direct children of the page, one line per block; the children of those blocks are not
// requested. A failure on a later request returns the error and drops the text gathered so far.
lang::Result<std::string> API::fetchPageContent(const lang::Context& ctx, const std::string& pageID) const {
  const std::string path = rest::Path({"v1", "blocks", pageID, "children"});
  std::string text;
  std::string cursor;
  std::set<std::string> seen;
  for (;;) {
    rest::Query query;
    if (!cursor.empty()) query.emplace_back("start_cursor", cursor);
    lang::Result<rest::Response> res = execute(ctx, "GET", path, "", query);
    if (!res) return lang::Fail(res.error());
    BlockChildrenResponse children;
    if (lang::error err = lang::json::Decode(res->Body, children)) {
      return lang::Fail(errors::Errorf("Error parsing response: %v", err));
    }
    for (const lang::Value& raw : children.Results) {
      Block block{raw};
      const std::string type = block.Type();
      // A block without a type adds nothing, while a typed block without rich text still adds a
      // newline. Parts "Hel" and "lo", then a divider, then "x" give "Hello", an empty line and
      // "x" once the ends are trimmed.
      if (type.empty()) continue;
      for (const std::string& part : block.GetRichTextSliceBy(type)) text += part;
      text += '\n';
    }
    if (!children.HasMore || children.NextCursor.empty() || !seen.insert(children.NextCursor).second) break;
    cursor = children.NextCursor;
  }
  return Trim(text);
}

// Looks first at the item's own title list, then for a property whose type is "title", whatever
// that property is called. The first match wins, and an item with neither gives an empty string.
std::string extractTitle(const SearchItem& item) {
  for (const TitleItem& t : item.Title) {
    if (!t.PlainText.empty()) return t.PlainText;
  }
  if (!item.Properties.IsMapLike()) return "";
  for (const auto& [name, prop] : item.Properties.AsMap()) {
    const lang::Value* type = Member(prop, "type");
    if (!type || !type->IsString() || type->AsString() != "title") continue;
    const lang::Value* title = Member(prop, "title");
    if (!title || !title->IsList()) continue;
    for (const lang::Value& t : title->AsList()) {
      const lang::Value* plain = Member(t, "plain_text");
      if (plain && plain->IsString()) return plain->AsString();
    }
  }
  return "";
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("handle notion's datasource: %v", cfg);
  const API api(cfg.Token.Get());
  const lang::Context rctx = ctx->CancelContext();
  int n = 0;
  // The callback captures locals by reference, which holds because search calls it only before
  // returning.
  return api.search(rctx, [&](const SearchResult& result) {
    for (const SearchItem& item : result.Results) {
      core::Document doc = core::NewConnectorDocument(datasource);
      doc.Type = item.Object;
      doc.Icon = item.Object;
      doc.Title = extractTitle(item);
      if (item.Object == "page") {
        lang::Result<std::string> content = api.fetchPageContent(rctx, item.ID);
        if (content) {
          doc.Content = std::move(*content);
        } else {
          // A page whose content cannot be read is still collected, with its title, URL and
          // properties but no text.
          LOG_WARNF("Failed to fetch content for Notion page %s: %v", item.ID, content.error());
        }
      }
      doc.Created = item.LastEditedTime;
      if (item.Properties.IsMapLike()) {
        for (const auto& [k, v] : item.Properties.AsMap()) doc.Payload[k] = v;
      }
      doc.URL = item.URL;
      // The ID depends on connector, datasource and URL, so an item found again under the same URL
      // gets the same ID even if its title or content changed.
      doc.ID = framework::core::util::cert::MD5digest(
          lang::Sprintf("%v-%v-%v", connector.ID, datasource.ID, item.URL));
      LOG_DEBUGF("save document: %d: %+v %v", ++n, doc.Title, doc.URL);
      Collect(ctx, connector, datasource, std::move(doc));
    }
    LOG_INFO("fetched ", result.Results.size(), " notion results");
  });
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  // Unpacked before Init, so a bad configuration returns an error and no plugin is handed out.
  if (lang::error err = cfg.Unpack(&plugin->Settings)) {
    return lang::Fail(errors::Errorf("failed to unpack the configuration of processor %v, error: %s", kName, err));
  }
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::notion
