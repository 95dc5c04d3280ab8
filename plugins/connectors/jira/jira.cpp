/*
 * Crawls one Jira project over its REST API and turns its issues, and on request their
 * attachments, into documents. Fetch validates the settings, builds a client, looks up the project
 * and then pages through a search. Client::SearchIssues returns each issue twice, as typed fields
 * and as raw JSON: the typed part fills the document, the raw part becomes its payload. The two
 * transform functions do the conversion without any network access, and BatchCollect receives each
 * document as soon as it is built. Paging state lives in Fetch's local variables, so every run
 * starts from the first issue.
 */
#include "plugins/connectors/jira/jira.h"

#include <algorithm>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/url.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/hierarchy.h"
#include "quillmesh/tools/internal/htmlquery/document.h"

namespace plugins::connectors::jira {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace htmlquery = quillmesh::tools::internal::htmlquery;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES, (Endpoint, R"(config:"endpoint" json:"endpoint")"),
                (ProjectKey, R"(config:"project_key" json:"project_key")"),
                (Username, R"(config:"username" json:"username")"), (Token, R"(config:"token" json:"token")"),
                (IndexComments, R"(config:"index_comments" json:"index_comments")"),
                (IndexAttachments, R"(config:"index_attachments" json:"index_attachments")"));
DESCRIBE_RECORD(User, NO_BASES, (DisplayName, R"(json:"displayName")"), (AccountID, R"(json:"accountId")"));
DESCRIBE_RECORD(Project, NO_BASES, (Key, R"(json:"key")"), (Name, R"(json:"name")"));
DESCRIBE_RECORD(Comment, NO_BASES, (Body, R"(json:"body")"), (Author, R"(json:"author")"));
DESCRIBE_RECORD(Comments, NO_BASES, (Comments, R"(json:"comments")"));
DESCRIBE_RECORD(Attachment, NO_BASES, (ID, R"(json:"id")"), (Filename, R"(json:"filename")"),
                (Author, R"(json:"author")"), (Created, R"(json:"created")"), (Content, R"(json:"content")"));
DESCRIBE_RECORD(IssueFields, NO_BASES, (Summary, R"(json:"summary")"), (Description, R"(json:"description")"),
                (Project, R"(json:"project")"), (Created, R"(json:"created")"), (Updated, R"(json:"updated")"),
                (Reporter, R"(json:"reporter")"), (Labels, R"(json:"labels")"), (Comment, R"(json:"comment")"),
                (Attachment, R"(json:"attachment")"));

namespace {

// The decoded form of a search hit. `Fields` is optional so that a hit without fields can be told
// from one with empty fields; transformToDocument rejects the former.
struct issueRecord {
  std::string ID;
  std::string Key;
  std::optional<IssueFields> Fields;
};
DECLARE_RECORD(issueRecord);
DESCRIBE_RECORD(issueRecord, NO_BASES, (ID, R"(json:"id")"), (Key, R"(json:"key")"),
                (Fields, R"(json:"fields")"));

struct searchRecord {
  std::vector<issueRecord> Issues;
  int Total = 0;
};
DECLARE_RECORD(searchRecord);
DESCRIBE_RECORD(searchRecord, NO_BASES, (Issues, R"(json:"issues")"), (Total, R"(json:"total")"));

// Jira's time stamps: 2024-01-31T10:20:30.000+0100.
constexpr std::string_view kJiraTime = "2006-01-02T15:04:05.000-0700";

// An empty or differently written time gives none, so the document is still built, only without
// that date.
std::optional<lang::Time> ParseJiraTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  lang::Result<lang::Time> t = lang::ParseTime(kJiraTime, text);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<core::UserInfo> UserOf(const std::optional<User>& user) {
  if (!user) return std::nullopt;
  return core::UserInfo{"", user->DisplayName, user->AccountID};
}

// Gives at most one folder. A project named "Tools" puts its documents under "/Tools/"; without a
// name the list is empty and they land in "/".
std::vector<std::string> ProjectPath(const IssueFields& fields) {
  if (fields.Project && !fields.Project->Name.empty()) return {fields.Project->Name};
  return {};
}

// Returning nullptr for a value that is not a map lets callers walk down unknown JSON step by
// step, testing one pointer each time.
const lang::Value* Member(const lang::Value& v, std::string_view key) { return v.IsMapLike() ? v.Find(key) : nullptr; }

}  // namespace

// A token without a username is allowed (bearer), and so is neither of them (anonymous). A
// username alone is refused because NewJiraClient looks at the token first and would quietly
// connect anonymously.
lang::error Validate(const Config& cfg) {
  if (cfg.Endpoint.empty()) return errors::New("endpoint is required");
  if (cfg.ProjectKey.empty()) return errors::New("project_key is required");
  if (!cfg.Username.empty() && cfg.Token.Get().empty()) return errors::New("token is required when username is provided");
  return nullptr;
}

// The key is written as a quoted JQL string with '"' and '\' escaped, so it stays one literal
// whatever it contains: A"B becomes "A\"B". The fixed order by key matters for paging, since
// `startAt` counts positions in the result and an unstable order could repeat or skip issues
// between pages.
std::string BuildJQL(std::string_view projectKey) {
  std::string quoted = "\"";
  for (char c : projectKey) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return lang::Sprintf("project = %s ORDER BY key ASC", quoted);
}

// Takes the text of the parsed markup and reduces each run of ASCII white space to one space: "<p>
// Hello \n <b>you</b> </p>" becomes "Hello you". Markup without any text gives "", which callers
// use to leave the part out.
std::string htmlToText(std::string_view html) {
  if (html.empty()) return "";
  const std::string text = htmlquery::Parse(html).Root().Text();
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A space is only noted here and written when another character follows, so none appears at
      // the end; with `out` still empty it is not even noted, so none appears at the start.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Picks the login from what is set: token only is bearer, token with username is basic, no token
// is anonymous. No request is made here, so wrong credentials first show in GetProject.
lang::Result<Client> NewJiraClient(const std::string& endpoint, const std::string& username,
                                   const std::string& token, const std::string& datasource) {
  lang::Result<util::URL> url = util::ParseRequestURI(endpoint);
  if (!url) return lang::Fail(lang::Errorf("invalid endpoint URL: %w", url.error()));
  // A text can parse as a request URI and still lack a host, as "/jira" does, so scheme and host
  // are checked separately.
  if (url->Host.empty() || (url->Scheme != "http" && url->Scheme != "https")) {
    return lang::Fail(lang::Errorf("failed to create Jira client: %w",
                                   errors::Errorf("endpoint [%s] is not an http(s) URL", endpoint)));
  }
  rest::Header auth;
  std::string mode = "anonymous";
  if (!token.empty() && username.empty()) {
    mode = "bearer";
    auth.emplace_back("Authorization", "Bearer " + token);
  } else if (!token.empty()) {
    mode = "basic";
    std::string basic = "Basic ";
    // Basic authentication encodes "username:token" as one Base64 text, appended directly behind
    // the scheme name.
    lang::AppendBase64(basic, username + ":" + token);
    auth.emplace_back("Authorization", std::move(basic));
  }
  // REST paths resolve below the endpoint's own path.
  std::string base = url->Scheme + "://" + url->Host + url->EscapedPath();
  if (base.back() != '/') base += '/';
  LOG_DEBUGF("[jira] [%s] created client for endpoint: %s (auth: %s)", datasource, endpoint, mode);
  return Client(rest::Client(httpclient::GetHttpClient(std::string(kName)), base, std::move(auth)), endpoint,
                datasource);
}

// Fetch calls this before the first search, so a failing lookup ends the run before any document
// is sent.
lang::Result<Project> Client::GetProject(const lang::Context& ctx, const std::string& key) const {
  LOG_DEBUGF("[jira] [%s] fetching project: %s", datasource_, key);
  // Escaping keeps the key within one path segment; a "/" in it would otherwise address a
  // different resource.
  const std::string path = "/rest/api/2/project/" + rest::EscapeSegment(key);
  lang::Result<rest::Response> res = api_.Get(ctx, path);
  if (!res) return lang::Fail(lang::Errorf("failed to get project: %w", res.error()));
  Project project;
  if (lang::error err = rest::DecodeBody(*res, api_.BaseURL() + path, project)) {
    return lang::Fail(lang::Errorf("failed to get project: %w", err));
  }
  LOG_DEBUGF("[jira] [%s] project found: %s (%s)", datasource_, project.Name, project.Key);
  return project;
}

// Fetches one page and reads the body twice, once into typed records and once as plain JSON. A
// failed request or typed decoding is an error, while a missing raw part only leaves `Raw` and
// `RawAttachments` empty.
lang::Result<SearchPage> Client::SearchIssues(const lang::Context& ctx, const std::string& jql, int startAt,
                                              int maxResults) const {
  LOG_DEBUGF("[jira] [%s] searching issues: jql=%s, startAt=%d, maxResults=%d", datasource_, jql, startAt,
             maxResults);
  rest::Query query{{"jql", jql}};
  // The first page leaves `startAt` out, as Jira counts from 0 by default.
  if (startAt != 0) query.emplace_back("startAt", std::to_string(startAt));
  query.emplace_back("maxResults", std::to_string(maxResults));
  query.emplace_back("expand", "renderedFields");
  query.emplace_back("fields", std::string(kSearchFields));
  const std::string path = "/rest/api/2/search";
  lang::Result<rest::Response> res = api_.Get(ctx, path, query);
  if (!res) return lang::Fail(lang::Errorf("failed to search issues: %w", res.error()));
  searchRecord decoded;
  if (lang::error err = rest::DecodeBody(*res, api_.BaseURL() + path, decoded)) {
    return lang::Fail(lang::Errorf("failed to search issues: %w", err));
  }
  lang::Result<lang::Value> raw = lang::json::Parse(res->Body);
  const lang::Value* rawIssues = raw ? Member(*raw, "issues") : nullptr;
  SearchPage page;
  page.Total = decoded.Total;
  for (size_t i = 0; i < decoded.Issues.size(); ++i) {
    Issue issue{decoded.Issues[i].ID, decoded.Issues[i].Key, std::move(decoded.Issues[i].Fields), {}, {}};
    // Typed and raw issues are matched by position, so the raw list is checked for its kind and
    // length before it is indexed.
    if (rawIssues && rawIssues->IsList() && i < rawIssues->AsList().size()) {
      issue.Raw = rawIssues->AsList()[i];
      const lang::Value* fields = Member(issue.Raw, "fields");
      const lang::Value* attachments = fields ? Member(*fields, "attachment") : nullptr;
      // Kept in the order of the reply, because Fetch pairs this list by index with the typed
      // attachments.
      if (attachments && attachments->IsList()) issue.RawAttachments = attachments->AsList();
    }
    page.Issues.push_back(std::move(issue));
  }
  // A total of 0 beside actual issues is replaced by the size of the page: 3 issues give a total
  // of 3, and Fetch's end test then has a usable number.
  if (page.Total == 0 && !page.Issues.empty()) page.Total = static_cast<int>(page.Issues.size());
  LOG_DEBUGF("[jira] [%s] found %d issues (total: %d)", datasource_, page.Issues.size(), page.Total);
  return page;
}

// Builds the content from the description followed by the comments. A description "Crash" and a
// comment "Me too" by Ann give "Crash", a blank line and "[Comment by Ann]: Me too". It fails only
// for an issue without fields; other gaps leave their part of the document empty.
lang::Result<core::Document> transformToDocument(const Issue& issue, const core::DataSource& datasource,
                                                 const Config& cfg, bool indexComments) {
  if (!issue.Fields) return lang::Fail(errors::New("invalid issue: nil issue or fields"));
  const IssueFields& fields = *issue.Fields;
  std::vector<std::string> parts;
  if (std::string text = htmlToText(fields.Description); !text.empty()) parts.push_back(std::move(text));
  if (indexComments && fields.Comment) {
    for (const Comment& c : fields.Comment->Comments) {
      std::string text = htmlToText(c.Body);
      if (text.empty()) continue;
      // A missing author and an author with an empty name are treated alike.
      const std::string author = c.Author && !c.Author->DisplayName.empty() ? c.Author->DisplayName : "Unknown";
      parts.push_back(lang::Sprintf("[Comment by %s]: %s", author, text));
    }
  }
  std::string content;
  // Parts are never empty, so `content` is empty only before the first one and the separator
  // appears just between parts.
  for (const std::string& p : parts) content += (content.empty() ? "" : "\n\n") + p;

  std::string link;
  // An endpoint that does not parse leaves the link empty instead of failing the issue.
  if (lang::Result<util::URL> url = util::ParseRequestURI(cfg.Endpoint)) {
    std::string path = url->EscapedPath();
    if (!path.empty() && path.back() == '/') path.pop_back();
    link = lang::Sprintf("%s://%s%s/browse/%s", url->Scheme, url->Host, path, issue.Key);
  }
  // The suffix "issue-AB-1" gives the same id on every crawl, and its prefix keeps issues apart
  // from attachments. The size is the byte length of the extracted text.
  core::Document doc =
      CreateDocumentWithHierarchy("jira_issue", "default", fields.Summary, link, static_cast<int64_t>(content.size()),
                                  ProjectPath(fields), datasource, lang::Sprintf("issue-%s", issue.Key));
  doc.Content = content;
  doc.Created = ParseJiraTime(fields.Created);
  doc.Updated = ParseJiraTime(fields.Updated);
  doc.Owner = UserOf(fields.Reporter);
  if (!fields.Labels.empty()) doc.Tags = fields.Labels;
  doc.Metadata["issue_key"] = lang::Value(issue.Key);
  doc.Metadata["issue_id"] = lang::Value(issue.ID);
  // Both project entries depend on the key: without one neither is written, even if the project
  // has a name.
  if (fields.Project && !fields.Project->Key.empty()) {
    doc.Metadata["project_key"] = lang::Value(fields.Project->Key);
    doc.Metadata["project_name"] = lang::Value(fields.Project->Name);
  }
  doc.Payload["issue"] = issue.Raw;
  LOG_DEBUGF("[jira] [%s] transformed issue %s to document (content size: %d bytes)", datasource.Name, issue.Key,
             content.size());
  return doc;
}

// Describes the attachment without downloading it: the size is 0, no content is set and the
// document's URL is the attachment's `Content` link. The issue's fields may be missing here, in
// which case the project entries are "" and the document lands in "/".
lang::Result<core::Document> transformAttachmentToDocument(const Issue& issue, const Attachment* attachment,
                                                           const lang::Value& raw,
                                                           const core::DataSource& datasource, const Config&) {
  if (!attachment) return lang::Fail(errors::New("invalid attachment: nil"));
  // Must live as long as `fields`, which refers either to this object or to the issue's own
  // fields, without a copy.
  const IssueFields empty;
  const IssueFields& fields = issue.Fields ? *issue.Fields : empty;
  // The id uses the attachment's id and not its file name, so two files of the same name on one
  // issue stay two documents.
  core::Document doc = CreateDocumentWithHierarchy(
      "jira_attachment", "default", lang::Sprintf("[Attachment] %s", attachment->Filename), attachment->Content, 0,
      ProjectPath(fields), datasource, lang::Sprintf("attachment-%s-%s", issue.Key, attachment->ID));
  doc.Created = ParseJiraTime(attachment->Created);
  doc.Owner = UserOf(attachment->Author);
  doc.Metadata["issue_key"] = lang::Value(issue.Key);
  doc.Metadata["issue_id"] = lang::Value(issue.ID);
  doc.Metadata["project_key"] = lang::Value(fields.Project ? fields.Project->Key : "");
  doc.Metadata["project_name"] = lang::Value(fields.Project ? fields.Project->Name : "");
  doc.Payload["attachment"] = raw;
  LOG_DEBUGF("[jira] [%s] transformed attachment %s (%s) to document", datasource.Name, attachment->Filename,
             attachment->ID);
  return doc;
}

// Runs in a fixed order: settings, client, project lookup, then the page loop. A failure in any of
// these ends the run with an error, whereas an issue or attachment that cannot be converted is
// logged and skipped. Documents sent before a failure are not taken back.
lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  if (lang::error err = Validate(cfg)) {
    LOG_ERRORF("[jira] [%s] invalid config: %v", datasource.Name, err);
    return lang::Errorf("invalid config: %w", err);
  }
  LOG_INFOF("[jira] [%s] starting fetch - endpoint: %s, project: %s", datasource.Name, cfg.Endpoint, cfg.ProjectKey);
  lang::Result<Client> client = NewJiraClient(cfg.Endpoint, cfg.Username, cfg.Token.Get(), datasource.Name);
  if (!client) {
    LOG_ERRORF("[jira] [%s] failed to create client: %v", datasource.Name, client.error());
    return lang::Errorf("failed to create client: %w", client.error());
  }
  const lang::Context rctx = ctx->CancelContext();
  lang::Result<Project> project = client->GetProject(rctx, cfg.ProjectKey);
  if (!project) {
    LOG_ERRORF("[jira] [%s] failed to get project %s: %v", datasource.Name, cfg.ProjectKey, project.error());
    return lang::Errorf("failed to get project: %w", project.error());
  }
  LOG_INFOF("[jira] [%s] connected to project: %s (%s)", datasource.Name, project->Name, project->Key);
  const std::string jql = BuildJQL(cfg.ProjectKey);
  LOG_DEBUGF("[jira] [%s] JQL query: %s", datasource.Name, jql);

  int pageNo = 1;
  int startAt = 0;
  int indexed = 0;
  for (;;) {
    // A shutdown counts as a normal end and returns no error; a cancelled context, tested next,
    // returns its error to the caller.
    if (global::ShuttingDown()) {
      LOG_INFOF("[jira] [%s] shutting down, stopping fetch", datasource.Name);
      return nullptr;
    }
    if (rctx.Done()) {
      LOG_INFOF("[jira] [%s] context cancelled, stopping fetch", datasource.Name);
      return rctx.Err();
    }
    LOG_DEBUGF("[jira] [%s] fetching page %d (startAt: %d, maxResults: %d)", datasource.Name, pageNo, startAt,
               kPageSize);
    lang::Result<SearchPage> page = client->SearchIssues(rctx, jql, startAt, kPageSize);
    if (!page) {
      LOG_ERRORF("[jira] [%s] failed to search issues (page %d): %v", datasource.Name, pageNo, page.error());
      return lang::Errorf("failed to search issues: %w", page.error());
    }
    // Also the guard against an endless loop: if the reported total is larger than what the server
    // delivers, an empty page would never move `startAt` forward.
    if (page->Issues.empty()) {
      LOG_INFOF("[jira] [%s] no more issues to fetch (total fetched: %d)", datasource.Name, indexed);
      break;
    }
    LOG_INFOF("[jira] [%s] processing page %d: %d issues (total: %d)", datasource.Name, pageNo, page->Issues.size(),
              page->Total);
    int n = 0;
    for (const Issue& issue : page->Issues) {
      if (global::ShuttingDown()) {
        LOG_INFOF("[jira] [%s] shutting down, stopping issue processing", datasource.Name);
        return nullptr;
      }
      lang::Result<core::Document> doc = transformToDocument(issue, datasource, cfg, cfg.IndexComments);
      if (!doc) {
        LOG_WARNF("[jira] [%s] failed to transform issue %s: %v", datasource.Name, issue.Key, doc.error());
        // Skips the counters below, so `indexed` counts converted issues only. The page position
        // is unaffected, since it advances by the size of the page.
        continue;
      }
      BatchCollect(ctx, connector, datasource, {std::move(*doc)});
      if (cfg.IndexAttachments && issue.Fields) {
        const std::vector<Attachment>& attachments = issue.Fields->Attachment;
        for (size_t i = 0; i < attachments.size(); ++i) {
          if (global::ShuttingDown()) return nullptr;
          // The raw list can be shorter than the typed one, or empty; such an attachment gets an
          // empty payload value.
          const lang::Value raw = i < issue.RawAttachments.size() ? issue.RawAttachments[i] : lang::Value();
          lang::Result<core::Document> att =
              transformAttachmentToDocument(issue, &attachments[i], raw, datasource, cfg);
          if (!att) {
            LOG_WARNF("[jira] [%s] failed to transform attachment %s: %v", datasource.Name, attachments[i].Filename,
                      att.error());
            continue;
          }
          BatchCollect(ctx, connector, datasource, {std::move(*att)});
        }
      }
      if (++n % 10 == 0) {
        LOG_DEBUGF("[jira] [%s] processed %d/%d issues in page %d", datasource.Name, n, page->Issues.size(), pageNo);
      }
      ++indexed;
    }
    ++pageNo;
    // Advances by the number of issues received, not by kPageSize, because a server may return
    // smaller pages than requested. With a total of 120 and pages of 50, 50 and 20, `startAt` goes
    // 50, 100, 120, and the test below stops without asking for an empty fourth page.
    startAt += static_cast<int>(page->Issues.size());
    if (startAt >= page->Total) {
      LOG_INFOF("[jira] [%s] all issues fetched: %d total", datasource.Name, page->Total);
      break;
    }
  }
  LOG_INFOF("[jira] [%s] fetch completed: %d issues indexed", datasource.Name, indexed);
  return nullptr;
}

// Does not look at the Jira settings. They come from the datasource, so a missing endpoint or
// project key is reported by Fetch and not at creation.
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::jira
