/*
 * Crawls one Confluence space and turns its search results into documents. Fetch checks the
 * datasource's settings, builds a handler that holds the endpoint and credentials, and for each
 * content type runs one CQL search and then follows the next links until none is left. Each result
 * goes through transformToDocument, which picks a conversion by content type; pages and blog posts
 * have their HTML flattened by htmlToText. The documents of one answer are collected as a batch
 * before the next request, so an error later on does not take back what was already handed over.
 */
#include "plugins/connectors/confluence/confluence.h"

#include <utility>

#include "core/connector_document.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/core/util/url.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

namespace plugins::connectors::confluence {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace htmlquery = quillmesh::tools::internal::htmlquery;
namespace util = framework::core::util;

// Each field carries the same name for config and JSON, so both forms of the settings use
// identical keys.
DESCRIBE_RECORD(Config, NO_BASES, (Endpoint, R"(config:"endpoint" json:"endpoint")"),
                (Username, R"(config:"username" json:"username")"), (Token, R"(config:"token" json:"token")"),
                (Space, R"(config:"space" json:"space")"),
                (EnableBlogposts, R"(config:"enable_blogposts" json:"enable_blogposts")"),
                (EnableAttachments, R"(config:"enable_attachments" json:"enable_attachments")"));
DESCRIBE_RECORD(Storage, NO_BASES, (Value, R"(json:"value")"), (Representation, R"(json:"representation")"));
DESCRIBE_RECORD(Body, NO_BASES, (Storage, R"(json:"storage")"), (View, R"(json:"view")"));
DESCRIBE_RECORD(User, NO_BASES, (Type, R"(json:"type")"), (Username, R"(json:"username")"),
                (UserKey, R"(json:"userKey")"), (AccountID, R"(json:"accountId")"),
                (DisplayName, R"(json:"displayName")"));
// The "when" value stays text here and is parsed during conversion, so a malformed date costs one
// field and not the decoding of the whole answer.
DESCRIBE_RECORD(Version, NO_BASES, (Number, R"(json:"number")"), (MinorEdit, R"(json:"minorEdit")"),
                (Message, R"(json:"message")"), (By, R"(json:"by")"), (When, R"(json:"when")"));
DESCRIBE_RECORD(Space, NO_BASES, (ID, R"(json:"id")"), (Key, R"(json:"key")"), (Name, R"(json:"name")"),
                (Type, R"(json:"type")"), (Status, R"(json:"status")"));
DESCRIBE_RECORD(History, NO_BASES, (Latest, R"(json:"latest")"), (CreatedBy, R"(json:"createdBy")"),
                (CreatedDate, R"(json:"createdDate")"));
DESCRIBE_RECORD(Links, NO_BASES, (Base, R"(json:"base")"), (TinyUI, R"(json:"tinyui")"),
                (WebUI, R"(json:"webui")"), (Download, R"(json:"download")"));
DESCRIBE_RECORD(Extensions, NO_BASES, (MediaType, R"(json:"mediaType")"), (FileSize, R"(json:"fileSize")"));
// The nested parts are optional in the struct, and the conversions test each one before reading
// it. Links come from "_links", with the underscore.
DESCRIBE_RECORD(Content, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Status, R"(json:"status")"),
                (Title, R"(json:"title")"), (Body, R"(json:"body")"), (Version, R"(json:"version")"),
                (Space, R"(json:"space")"), (History, R"(json:"history")"), (Links, R"(json:"_links")"),
                (Extensions, R"(json:"extensions")"));
DESCRIBE_RECORD(SearchLinks, NO_BASES, (Base, R"(json:"base")"), (Content, R"(json:"content")"),
                (Next, R"(json:"next")"), (Self, R"(json:"self")"));
// Paging relies on the next link alone; start, limit and size do not steer the loop in Fetch.
DESCRIBE_RECORD(SearchContentResponse, NO_BASES, (Results, R"(json:"results")"), (Start, R"(json:"start")"),
                (Limit, R"(json:"limit")"), (Size, R"(json:"size")"), (Links, R"(json:"_links")"));

namespace {

// Only ASCII white space counts. Bytes of multi-byte UTF-8 characters never match, so such
// characters are not split, and a no-break space stays in the text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space made one blank, the ends trimmed.
std::string Collapse(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsSpace(c)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // white space is dropped because the output is still empty, and trailing white space because
      // nothing follows: "  a \n b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Compares whole class names, split at white space, so "panelHeader" does not count as "panel". A
// plain substring search would confuse the macro classes, which share a long prefix.
bool HasClass(const htmlquery::Node& n, std::string_view name) {
  std::optional<std::string> cls = n.Attr("class");
  if (!cls) return false;
  std::string_view rest = *cls;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && IsSpace(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsSpace(rest[end])) ++end;
    if (rest.substr(start, end - start) == name) return true;
    rest = rest.substr(end);
  }
  return false;
}

// Elements listed here end with a blank, so "<td>1</td><td>2</td>" reads "1 2". Inline tags such
// as span or b are left out on purpose of keeping words whole: "a<b>b</b>" must stay "ab".
bool IsBlock(std::string_view tag) {
  static constexpr std::string_view kBlocks[] = {"p",  "div", "li", "br",         "hr",      "h1",      "h2",
                                                 "h3", "h4",  "h5", "h6",         "td",      "th",      "tr",
                                                 "blockquote", "article", "section", "main", "header", "footer"};
  for (std::string_view b : kBlocks) {
    if (tag == b) return true;
  }
  return false;
}

// The label an information macro starts with; empty for none.
std::string_view MacroLabel(const htmlquery::Node& n) {
  if (HasClass(n, "confluence-information-macro-note")) return "Note";
  if (HasClass(n, "confluence-information-macro-warning")) return "Warning";
  if (HasClass(n, "confluence-information-macro-info")) return "Info";
  if (HasClass(n, "confluence-information-macro-tip")) return "Tip";
  return "";
}

// The text of every `pre` below the node, each with its white space made
// single blanks and followed by one blank.
void WriteCodePanel(const htmlquery::Node& panel, std::string& out) {
  std::vector<htmlquery::Node> stack{panel};
  std::vector<htmlquery::Node> pres;
  while (!stack.empty()) {
    htmlquery::Node n = stack.back();
    stack.pop_back();
    std::vector<htmlquery::Node> children = n.Children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (it->Tag() == "pre") pres.push_back(*it);
      stack.push_back(*it);
    }
  }
  std::string code;
  for (const htmlquery::Node& pre : pres) code += pre.Text();
  out += Collapse(code);
  out += ' ';
}

// One step of the walk: a node to enter, or the blank written after a
// block element's children.
struct Step {
  htmlquery::Node Node;
  bool After = false;
};

// Fails on empty or malformed text; the callers then leave the document's time unset.
lang::Result<lang::Time> ParseTime(const std::string& text) { return lang::ParseTime(lang::kRFC3339Nano, text); }

// The endpoint with its path followed by `suffix` (which may carry a query).
std::string JoinLink(const std::string& endpoint, const std::string& suffix) { return endpoint + suffix; }

void ConvertFromWiki(const Content& c, const std::string& endpoint, core::Document& doc) {
  if (c.Body && c.Body->View) {
    doc.Content = htmlToText(c.Body->View->Value);
    // The size is the byte length of the extracted text, not of the HTML and not a count of
    // characters.
    doc.Size = static_cast<int64_t>(doc.Content.size());
  }
  if (c.Links && !c.Links->WebUI.empty()) doc.URL = JoinLink(endpoint, c.Links->WebUI);
  if (c.History) {
    if (lang::Result<lang::Time> t = ParseTime(c.History->CreatedDate)) doc.Created = *t;
    if (c.History->CreatedBy && !c.History->CreatedBy->DisplayName.empty()) {
      doc.Owner = core::UserInfo{"", c.History->CreatedBy->DisplayName, c.History->CreatedBy->UserKey};
    }
  }
  // This must come after the history block: a named author of the current version replaces the
  // creator as owner, and the creator remains only when the version names nobody.
  if (c.Version) {
    if (lang::Result<lang::Time> t = ParseTime(c.Version->When)) doc.Updated = *t;
    if (c.Version->By && !c.Version->By->DisplayName.empty()) {
      doc.Owner = core::UserInfo{"", c.Version->By->DisplayName, c.Version->By->UserKey};
    }
  }
  // Without a usable version date the creation date stands in. If that is missing too, both stay
  // empty.
  if (!doc.Updated) doc.Updated = doc.Created;
}

// Attachments get no text content: the size is the one Confluence reports for the file. The
// version is not read, so both times come from the creation date.
void ConvertFromAttachment(const Content& c, const std::string& endpoint, core::Document& doc) {
  if (c.Extensions) {
    doc.Size = c.Extensions->FileSize;
    doc.Metadata["media_type"] = lang::Value(c.Extensions->MediaType);
  }
  if (c.Links && !c.Links->Download.empty()) doc.URL = JoinLink(endpoint, c.Links->Download);
  if (c.History) {
    if (lang::Result<lang::Time> t = ParseTime(c.History->CreatedDate)) {
      doc.Created = *t;
      doc.Updated = *t;
    }
    if (c.History->CreatedBy && !c.History->CreatedBy->DisplayName.empty()) {
      doc.Owner = core::UserInfo{"", c.History->CreatedBy->DisplayName, c.History->CreatedBy->AccountID};
    }
  }
}

// Gives for example "404 Not Found" for the error messages of request.
std::string StatusLine(int status) { return lang::Sprintf("%d %s", status, httpserver::StatusText(status)); }

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // An explicit stack replaces recursion, so deeply nested HTML cannot exhaust the call stack in
  // this walk.
  std::vector<Step> stack{{htmlquery::Parse(html).Root(), false}};
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    const htmlquery::Node& n = step.Node;
    // Reached once all children of a block element are done. Surplus blanks, such as those from
    // nested blocks, are removed by the final Collapse.
    if (step.After) {
      out += ' ';
      continue;
    }
    if (n.type() == htmlquery::Node::Type::kText) {
      out += n.Data();
      continue;
    }
    const std::string tag = n.Tag();
    // Leaving the loop round here skips the whole subtree, since children are only pushed further
    // down. The text inside scripts and styles is code, not content.
    if (tag == "script" || tag == "style") continue;
    if (tag == "div") {
      if (n.Attr("id").value_or("").starts_with("drawio-macro-data-")) continue;
      // Both classes are needed. The panel is written as a whole and its children are not pushed,
      // otherwise its code would appear twice.
      if (HasClass(n, "code") && HasClass(n, "panel")) {
        WriteCodePanel(n, out);
        continue;
      }
      if (HasClass(n, "confluence-information-macro")) {
        // A macro div with none of the four known kinds gets no label, but its text is still
        // walked. A note holding "Back up first" becomes "Note: Back up first".
        if (std::string_view label = MacroLabel(n); !label.empty()) {
          out += label;
          out += ": ";
        }
      }
    }
    // Pushed before the children so that it is popped after them. An element without children,
    // such as br, still yields its blank this way.
    if (IsBlock(tag)) stack.push_back({n, true});
    std::vector<htmlquery::Node> children = n.Children();
    // The stack returns the last node pushed first, so pushing in reverse gives the text in
    // document order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
  return Collapse(out);
}

// Expects the endpoint without a trailing slash, because paths beginning with "/" are appended to
// it. Fails on an endpoint that is not an absolute http or https URL, before any request is made.
lang::Result<ConfluenceHandler> NewConfluenceHandler(const std::string& endpoint, const std::string& username,
                                                     const std::string& token) {
  lang::Result<util::URL> url = util::ParseRequestURI(endpoint);
  if (!url) return lang::Fail(url.error());
  // Requests need a host to go to; a bare path names none.
  if (url->Host.empty() || (url->Scheme != "http" && url->Scheme != "https")) {
    return lang::Fail(errors::Errorf("endpoint [%s] is not an http(s) URL", endpoint));
  }
  rest::Header auth;
  // Username and token together give basic authentication, a token alone gives a bearer header.
  // With no token there is no header at all, even if a username is set, and requests go out
  // anonymously.
  if (!username.empty() && !token.empty()) {
    std::string basic = "Basic ";
    lang::AppendBase64(basic, username + ":" + token);
    auth.emplace_back("Authorization", std::move(basic));
  } else if (!token.empty()) {
    auth.emplace_back("Authorization", "Bearer " + token);
  }
  return ConfluenceHandler(rest::Client(httpclient::GetHttpClient(std::string(kName)), endpoint, std::move(auth)),
                           endpoint);
}

// Shared by the first search and the following pages, so both report failures alike. Errors that
// carry an HTTP status are reworded around it, with 401 and 403 told apart.
lang::Result<SearchContentResponse> ConfluenceHandler::request(const lang::Context& ctx, const std::string& path,
                                                               const rest::Query& query) const {
  lang::Result<rest::Response> res = api_.Get(ctx, path, query);
  if (!res) {
    const int status = rest::StatusOf(res.error());
    if (status == 401) return lang::Fail(errors::Errorf("authentication failed, status: %s", StatusLine(status)));
    if (status == 403) return lang::Fail(errors::Errorf("permission forbidden, status: %s", StatusLine(status)));
    if (status != 0) {
      return lang::Fail(errors::Errorf("confluence server response error, status: %s", StatusLine(status)));
    }
    // Status 0 means the error carries no HTTP status, so it is passed on unchanged.
    return lang::Fail(res.error());
  }
  SearchContentResponse out;
  if (lang::error err = rest::DecodeBody(*res, endpoint_ + path, out)) return lang::Fail(err);
  return out;
}

lang::Result<SearchContentResponse> ConfluenceHandler::SearchContent(const lang::Context& ctx, const std::string& cql,
                                                                     int limit,
                                                                     const std::vector<std::string>& expand) const {
  rest::Query query;
  // Empty arguments and a limit of 0 are left out of the query, which leaves the choice to the
  // server's defaults.
  if (!expand.empty()) {
    std::string joined;
    // The comma goes in front of each entry but the first: "history" and "version" become
    // "history,version".
    for (const std::string& e : expand) joined += (joined.empty() ? "" : ",") + e;
    query.emplace_back("expand", joined);
  }
  if (limit != 0) query.emplace_back("limit", std::to_string(limit));
  if (!cql.empty()) query.emplace_back("cql", cql);
  return request(ctx, "/rest/api/content/search", query);
}

// The link must start with a single "/". "//host/x" also starts with a slash but names another
// host, and is refused like a link containing "://".
lang::Result<SearchContentResponse> ConfluenceHandler::SearchNextContent(const lang::Context& ctx,
                                                                         const std::string& next) const {
  // Only a path below the endpoint: a peer cannot send the credentials to
  // another host.
  if (!next.starts_with("/") || next.starts_with("//") || next.find("://") != std::string::npos) {
    return lang::Fail(errors::Errorf("invalid next link [%s]", next));
  }
  // The link already carries its own query, with the search and the position in it, so none is
  // added.
  return request(ctx, next, {});
}

// Fails for content types other than page, blogpost and attachment. Fields are filled from what
// the content holds, and absent parts leave theirs unset.
lang::Result<core::Document> transformToDocument(const Content& content, const std::string& endpoint,
                                                 const core::DataSource& datasource) {
  core::Document doc = core::NewConnectorDocument(datasource);
  doc.Type = "confluence";
  doc.Icon = "default";
  // The digest covers the datasource id and the content id, for example "ds1-42". It is the same
  // on each run, so a repeated crawl yields the same id, while two datasources reading one space
  // get different ids.
  doc.ID = framework::core::util::cert::MD5digest(lang::Sprintf("%s-%s", datasource.ID, content.ID));
  doc.Title = content.Title;
  doc.Metadata["confluence_id"] = lang::Value(content.ID);
  if (content.Space) {
    doc.Category = content.Space->Name;
    doc.Metadata["space_key"] = lang::Value(content.Space->Key);
    doc.Metadata["space_name"] = lang::Value(content.Space->Name);
  }
  if (content.Type == "page" || content.Type == "blogpost") {
    ConvertFromWiki(content, endpoint, doc);
  } else if (content.Type == "attachment") {
    ConvertFromAttachment(content, endpoint, doc);
  } else {
    return lang::Fail(errors::Errorf("unsupported content type: %s", content.Type));
  }
  doc.Metadata["type"] = lang::Value(content.Type);
  return doc;
}

// Returns an error for bad settings or a failed request. A shutdown is not an error: the loops end
// early and the result is null.
lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  while (!cfg.Endpoint.empty() && cfg.Endpoint.back() == '/') cfg.Endpoint.pop_back();
  LOG_DEBUGF("[%s connector] handling datasource: %v", kName, cfg);
  // Checked after trailing slashes are removed, so an endpoint of just "/" counts as missing.
  if (cfg.Endpoint.empty() || cfg.Space.empty()) {
    return errors::Errorf("missing required configuration for datasource [%s]: endpoint or space", datasource.Name);
  }
  lang::Result<ConfluenceHandler> handler = NewConfluenceHandler(cfg.Endpoint, cfg.Username, cfg.Token.Get());
  if (!handler) {
    return errors::Errorf("failed to init Confluence client for datasource [%s]: %v", datasource.Name,
                          handler.error());
  }
  const lang::Context rctx = ctx->CancelContext();
  std::vector<std::string> types{"page"};
  if (cfg.EnableBlogposts) types.emplace_back("blogpost");
  if (cfg.EnableAttachments) types.emplace_back("attachment");
  // The server returns these parts only when asked. Since the conversions skip absent parts
  // without complaint, removing an entry here would empty document fields and raise no error.
  const std::vector<std::string> expand{"body.view", "history", "version", "metadata", "extensions", "space"};
  // Each type has its own search and its own chain of next links, so `next` starts empty for each.
  for (const std::string& type : types) {
    const std::string cql = lang::Sprintf("type = '%s' AND space = '%s'", type, cfg.Space);
    std::string next;
    for (bool first = true;; first = false) {
      // Checked before each request. The break leaves only this type's loop; the remaining types
      // meet the same check before their first request.
      if (global::ShuttingDown()) {
        LOG_INFOF("[%s connector] system is shutting down, stopping content fetching for [%s]", kName, type);
        break;
      }
      lang::Result<SearchContentResponse> res =
          first ? handler->SearchContent(rctx, cql, kLimit, expand) : handler->SearchNextContent(rctx, next);
      // Ends the whole run, including the types not yet fetched. Batches collected earlier stay
      // collected.
      if (!res) return errors::Errorf("fetching content failed: %v", res.error());
      std::vector<core::Document> docs;
      bool stopping = false;
      for (const Content& c : res->Results) {
        if (global::ShuttingDown()) {
          LOG_INFOF("[%s connector] system is shutting down, stopping processing for [%s]", kName, type);
          stopping = true;
          break;
        }
        lang::Result<core::Document> doc = transformToDocument(c, cfg.Endpoint, datasource);
        if (!doc) {
          LOG_ERRORF("[%s connector] failed to transform content %s: %v", kName, c.ID, doc.error());
          // One unusable item is logged and skipped, so it does not cost the rest of the page.
          continue;
        }
        docs.push_back(std::move(*doc));
      }
      // Runs even when a shutdown cut the page short, so documents already converted are not lost.
      // An empty page is not sent, but its next link is still followed.
      if (!docs.empty()) BatchCollect(ctx, connector, datasource, std::move(docs));
      next = res->Next();
      if (stopping || next.empty()) break;
    }
  }
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

// Init runs before the plugin is returned, so callers receive it initialised. The raw pointer
// given to Init is the plugin itself and carries no ownership.
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

// Hands over only the factory; a plugin is created when New is called.
void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::confluence
