/*
 * Walks one owner's repositories through the Gitea REST API and hands them, with issues and pull
 * requests when enabled, to the shared git crawl as documents. Fetch checks the settings, builds a
 * client and runs one Crawl, which pages through the repositories and reads a repository's items
 * inside its visit. The listings share ReadPage, which moves a cursor owned by the caller, so a
 * loop repeats the same call while HasNext is set. A failed owner test or repository listing fails
 * the run; a failed item listing ends just that listing, and a failed comment listing keeps the
 * comments read so far.
 */
#include "plugins/connectors/gitea/gitea.h"

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/url.h"
#include "plugins/connectors/common/git/crawl.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::gitea {

namespace errors = framework::core::errors;
namespace git = plugins::connectors::common::git;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;

// Binds the datasource settings to Config. The quoted keys are what users write, so renaming one
// breaks stored configurations, while a C++ field can be renamed freely.
DESCRIBE_RECORD(Config, NO_BASES, (BaseURL, R"(config:"base_url" json:"base_url")"),
                (Token, R"(config:"token" json:"token")"), (Owner, R"(config:"owner" json:"owner")"),
                (Repos, R"(config:"repos" json:"repos")"),
                (IndexIssues, R"(config:"index_issues" json:"index_issues")"),
                (IndexPullRequests, R"(config:"index_pull_requests" json:"index_pull_requests")"),
                (IndexWikis, R"(config:"index_wikis" json:"index_wikis")"));
// Several keys differ from the field names: the API's login fills UserName here, and further down
// number fills Index and user fills Poster.
DESCRIBE_RECORD(User, NO_BASES, (ID, R"(json:"id")"), (UserName, R"(json:"login")"),
                (AvatarURL, R"(json:"avatar_url")"));
DESCRIBE_RECORD(Repository, NO_BASES, (ID, R"(json:"id")"), (Name, R"(json:"name")"),
                (FullName, R"(json:"full_name")"), (HTMLURL, R"(json:"html_url")"),
                (Description, R"(json:"description")"), (Private, R"(json:"private")"), (Fork, R"(json:"fork")"),
                (Stars, R"(json:"stars_count")"), (Watchers, R"(json:"watchers_count")"),
                (Forks, R"(json:"forks_count")"), (OpenIssues, R"(json:"open_issues_count")"),
                (DefaultBranch, R"(json:"default_branch")"), (Owner, R"(json:"owner")"),
                (Created, R"(json:"created_at")"), (Updated, R"(json:"updated_at")"));
DESCRIBE_RECORD(Label, NO_BASES, (Name, R"(json:"name")"));
DESCRIBE_RECORD(contentable, NO_BASES, (ID, R"(json:"id")"), (Index, R"(json:"number")"), (Title, R"(json:"title")"),
                (Body, R"(json:"body")"), (State, R"(json:"state")"), (Comments, R"(json:"comments")"),
                (HTMLURL, R"(json:"html_url")"), (Labels, R"(json:"labels")"), (Poster, R"(json:"user")"),
                (Created, R"(json:"created_at")"), (Updated, R"(json:"updated_at")"));
// Naming contentable as a base lets a pull request carry the shared item fields, adding just the
// merged flag.
DESCRIBE_RECORD(PullRequest, BASES(contentable), (HasMerged, R"(json:"merged")"));
DESCRIBE_RECORD(Comment, NO_BASES, (Body, R"(json:"body")"));

namespace {

// Adds the position to a listing's own filters. An issue cursor on page 2 gives state=all,
// type=issues, page=2 and limit=50.
rest::Query CursorQuery(const ListOptions& cursor, rest::Query extra = {}) {
  extra.emplace_back("page", std::to_string(cursor.Page));
  extra.emplace_back("limit", std::to_string(cursor.PageSize));
  return extra;
}

// One page of a listing with the cursor's options; the cursor advanced.
template <class T>
lang::Result<std::vector<T>> ReadPage(const lang::Context& ctx, const rest::Client& client, const std::string& path,
                                      ListOptions& cursor, rest::Query extra = {}) {
  // The query is built from the cursor before OnResponse moves it, so the cursor names the page to
  // read now, not the last one read.
  lang::Result<rest::Response> res = client.Get(ctx, path, CursorQuery(cursor, std::move(extra)));
  if (!res) {
    // Both failure paths clear HasNext and leave Page alone, so a loop that tests HasNext stops
    // even if it ignores the error.
    cursor.OnResponse(nullptr, res.error());
    return lang::Fail(res.error());
  }
  std::vector<T> items;
  // A body that does not decode counts as a failed page: no partly filled items are returned, and
  // the address goes along for the error text.
  if (lang::error err = rest::DecodeBody(*res, client.BaseURL() + path, items)) {
    cursor.OnResponse(nullptr, err);
    return lang::Fail(err);
  }
  // Moves the cursor after decoding has succeeded, so a page that could not be read is not passed
  // over.
  cursor.OnResponse(&*res, nullptr);
  return items;
}

// An absent user stays absent in the document, instead of becoming an owner with id 0 and an empty
// name.
std::optional<core::UserInfo> UserOf(const std::optional<User>& user) {
  if (!user) return std::nullopt;
  return core::UserInfo{user->AvatarURL, user->UserName, std::to_string(user->ID)};
}

// The login the repository's listings and documents use.
std::string LoginOf(const Repository& repo, const std::string& configured) {
  // Item paths need the login under which the repository lives. The configured owner stands in
  // when the answer has no owner or an empty login.
  return repo.Owner && !repo.Owner->UserName.empty() ? repo.Owner->UserName : configured;
}

// One run over one datasource.
class Crawl {
 public:
  // Keeps cfg by reference but takes over the client, so the caller's Config must outlive this
  // object.
  Crawl(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
        const Config& cfg, rest::Client client)
      : cfg_(cfg),
        client_(std::move(client)),
        crawl_(plugin, ctx, connector, datasource, std::string(kName), cfg.Repos,
               "[%s connector] processing repo: %s") {}

  // Drives the run: one owner test, then page after page of repositories. An error returned here
  // fails the whole run, whereas the item methods log their errors and return nothing.
  lang::error processRepos() {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    // Asked once per run, because organisations and users list their repositories under different
    // paths. The answer is kept in the cursor for every page.
    lang::Result<bool> org = isOrgUser(ctx, client_, cfg_.Owner);
    if (!org) {
      return git::CrawlFailed(kName, lang::Sprintf("failed to get user for [name=%s]", cfg_.Owner), org.error());
    }
    // Lists the enabled content types for the visit. The same two flags decide below which items
    // are read, so keep both places in step.
    std::vector<std::string> types;
    if (cfg_.IndexIssues) types.emplace_back(git::kIssue);
    if (cfg_.IndexPullRequests) types.emplace_back(git::kPullRequest);
    ListReposCursor cursor;
    cursor.Owner = cfg_.Owner;
    cursor.IsOrg = *org;
    // Shutdown is tested between pages, and leaving the loop that way is not reported as an error.
    while (!global::ShuttingDown()) {
      lang::Result<std::vector<Repository>> page = ListRepos(ctx, client_, cursor);
      if (!page) {
        return git::CrawlFailed(kName, lang::Sprintf("failed to list repos for owner %s", cfg_.Owner), page.error());
      }
      for (const Repository& repo : *page) {
        // The first callback makes the repository's document, the second reads its items. Both
        // borrow repo from the current page, so they must not be kept beyond this call.
        const bool more = crawl_.Visit(
            {repo.Name, repo.FullName, cfg_.Owner, types},
            [&] { return transformRepoToDocument(repo, crawl_.Datasource()); },
            [&] {
              if (cfg_.IndexIssues) processIssues(repo);
              if (cfg_.IndexPullRequests) processPullRequests(repo);
            });
        // A stop asked for by the visit ends the run without an error, so Fetch still logs it as
        // finished.
        if (!more) return nullptr;
      }
      if (!cursor.HasNext) break;
    }
    return nullptr;
  }

 private:
  // Reads the item's comments; false when the listing is to stop (the
  // context is done).
  bool ReadComments(const Repository& repo, const contentable& item, bool issue, std::vector<Comment>& out) {
    Comments comments = ListComments(crawl_.Ctx()->CancelContext(), client_, LoginOf(repo, cfg_.Owner), repo.Name,
                                     item.Index);
    if (comments.Err) {
      // Cancellation is told apart from other failures by its code. It drops the item and stops
      // the listing, while any other failure merely costs comments.
      if (ResolveCode(comments.Err) == kCodeCanceled) {
        LOG_WARNF(issue ? "[%s connector] context canceled, stopping list comments for issue [repo=%s, issue=#%d]: %v"
                        : "[%s connector] context canceled, stopping list comments for pull requests [repo=%s, "
                          "pr=#%d]: %v",
                  kName, repo.FullName, item.Index, comments.Err);
        return false;
      }
      LOG_WARNF(issue ? "[%s connector] failed to list comments for issue [repo=%s, issue=#%d]: %v"
                      : "[%s connector] failed to list comments for pull requests [repo=%s, pr=#%d]: %v",
                kName, repo.FullName, item.Index, comments.Err);
    }
    // Also reached after a failure that was logged above. If page 1 gave 50 comments and page 2
    // failed, the item is still indexed with those 50.
    out = std::move(comments.Items);
    return true;
  }

  // Reads a repository's issues page by page and turns each into a document within CollectPage.
  // The issue flag passed to ReadComments affects the log wording alone.
  void processIssues(const Repository& repo) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    ListIssuesCursor cursor;
    cursor.Owner = LoginOf(repo, cfg_.Owner);
    cursor.Repo = repo.Name;
    do {
      lang::Result<std::vector<Issue>> page = ListIssues(ctx, client_, cursor);
      // Ends the issues of this repository alone; documents from earlier pages are not withdrawn,
      // and pull requests and further repositories still get their turn.
      if (!page) {
        LOG_ERRORF("[%s connector] failed to list issues for repo %s: %v", kName, repo.FullName, page.error());
        return;
      }
      // The callback runs once per index and reads from the page held in this iteration. Returning
      // false without adding a document signals that the listing should stop.
      const bool more = crawl_.CollectPage(
          page->size(),
          [&](size_t i, std::vector<core::Document>& docs) {
            const Issue& issue = (*page)[i];
            std::vector<Comment> comments;
            if (!ReadComments(repo, issue, true, comments)) return false;
            docs.push_back(transformContentableToDocument(issue, git::kIssue, issue.State, comments, repo,
                                                          crawl_.Datasource()));
            return true;
          },
          true);
      if (!more) return;
    } while (cursor.HasNext);
  }

  // Follows the same pattern as processIssues, with its own cursor, so each listing starts again
  // at page 1.
  void processPullRequests(const Repository& repo) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    ListPullRequestsCursor cursor;
    cursor.Owner = LoginOf(repo, cfg_.Owner);
    cursor.Repo = repo.Name;
    do {
      lang::Result<std::vector<PullRequest>> page = ListPullRequests(ctx, client_, cursor);
      if (!page) {
        LOG_ERRORF("[%s connector] failed to list pull requests for repo %s: %v", kName, repo.FullName, page.error());
        return;
      }
      const bool more = crawl_.CollectPage(
          page->size(),
          [&](size_t i, std::vector<core::Document>& docs) {
            const PullRequest& pr = (*page)[i];
            std::vector<Comment> comments;
            if (!ReadComments(repo, pr, false, comments)) return false;
            // A merged pull request is recorded as merged whatever its State says: State closed
            // with HasMerged set gives merged, without it closed.
            docs.push_back(transformContentableToDocument(pr, git::kPullRequest, pr.HasMerged ? "merged" : pr.State,
                                                          comments, repo, crawl_.Datasource()));
            return true;
          },
          true);
      if (!more) return;
    } while (cursor.HasNext);
  }

  // A reference to the Config local to Fetch, valid because the Crawl is declared after it there
  // and destroyed first.
  const Config& cfg_;
  rest::Client client_;
  git::RepoCrawl crawl_;
};

}  // namespace

void ListOptions::OnResponse(const rest::Response* response, const lang::error& err) {
  // An error or a missing response counts as 0, meaning no next page. On page 3, an announced 4
  // moves the cursor on, while 3, 2 or 0 ends the listing.
  const int next = !err && response ? rest::NextPage(response->Header) : 0;
  // A next page that is not ahead would read the same pages for ever.
  if (next > 0 && next > Page) {
    SetNextPage(next);
    HasNext = true;
  } else {
    HasNext = false;
  }
}

lang::Result<rest::Client> NewGiteaClient(const lang::Context& ctx, const std::string& baseURL,
                                          const std::string& token) {
  std::string base = baseURL.empty() ? std::string(kPublicURL) : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  lang::Result<util::URL> url = util::ParseRequestURI(base);
  // The API root is appended as plain text, so a query or fragment in the base would swallow it.
  // The message quotes the address as configured, not the trimmed one.
  if (!url || url->Host.empty() || (url->Scheme != "http" && url->Scheme != "https") || !url->RawQuery.empty() ||
      base.find('#') != std::string::npos) {
    return lang::Fail(errors::Errorf("invalid base_url [%s]", baseURL));
  }
  rest::Client client(httpclient::GetHttpClient(std::string(kName)), base + std::string(kAPIRoot),
                      {{"Authorization", "token " + token}});
  // The answer's content is not used; the request just shows early that address and token get a
  // reply, before any listing starts.
  lang::Result<rest::Response> version = client.Get(ctx, "/version");
  if (!version) return lang::Fail(version.error());
  return client;
}

lang::Result<bool> isOrgUser(const lang::Context& ctx, const rest::Client& client, const std::string& owner) {
  lang::Result<rest::Response> res = client.Get(ctx, rest::Path({"orgs", owner}));
  if (res) return true;
  // Only 404 is read as not an organisation. Treating other failures, such as 500, the same way
  // would list under the user path and hide the real error.
  if (rest::StatusOf(res.error()) == 404) return false;
  return lang::Fail(res.error());
}

lang::Result<std::vector<Repository>> ListRepos(const lang::Context& ctx, const rest::Client& client,
                                                ListReposCursor& cursor) {
  const std::string path = cursor.IsOrg ? rest::Path({"orgs", cursor.Owner, "repos"})
                                        : rest::Path({"users", cursor.Owner, "repos"});
  return ReadPage<Repository>(ctx, client, path, cursor);
}

lang::Result<std::vector<Issue>> ListIssues(const lang::Context& ctx, const rest::Client& client,
                                            ListIssuesCursor& cursor) {
  // Tested before each page, so a cancelled run sends no further item request. The cursor is left
  // untouched in that case.
  if (lang::error err = CheckContextDone(ctx)) return lang::Fail(err);
  // Gitea's issues listing can include pull requests, so the type filter keeps them from being
  // indexed twice. The state filter brings in closed items as well as open ones.
  return ReadPage<Issue>(ctx, client, rest::Path({"repos", cursor.Owner, cursor.Repo, "issues"}), cursor,
                         {{"state", "all"}, {"type", "issues"}});
}

lang::Result<std::vector<PullRequest>> ListPullRequests(const lang::Context& ctx, const rest::Client& client,
                                                        ListPullRequestsCursor& cursor) {
  if (lang::error err = CheckContextDone(ctx)) return lang::Fail(err);
  return ReadPage<PullRequest>(ctx, client, rest::Path({"repos", cursor.Owner, cursor.Repo, "pulls"}), cursor,
                               {{"state", "all"}});
}

Comments ListComments(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                      const std::string& repo, int64_t index) {
  ListCommentsCursor cursor;
  cursor.Owner = owner;
  cursor.Repo = repo;
  cursor.Index = index;
  // Pull requests use this path too: in Gitea they share the issue numbering and their
  // conversation comments sit under issues. The index is the number within the repository, not the
  // global ID.
  const std::string path = rest::Path({"repos", owner, repo, "issues", std::to_string(index), "comments"});
  Comments out;
  do {
    // Returns a fresh value rather than out, so cancellation discards comments from earlier pages,
    // unlike the failed request below.
    if (lang::error err = CheckContextDone(ctx)) return Comments{{}, err};
    lang::Result<std::vector<Comment>> page = ReadPage<Comment>(ctx, client, path, cursor);
    if (!page) {
      out.Err = page.error();
      return out;
    }
    for (Comment& c : *page) out.Items.push_back(std::move(c));
  } while (cursor.HasNext);
  return out;
}

core::Document transformRepoToDocument(const Repository& repo, const core::DataSource& datasource) {
  // The id text joins full name and numeric id: acme/tools with ID 7 gives repo-acme/tools-7.
  // Changing this format would make the next crawl produce different ids for repositories already
  // indexed.
  core::Document doc = CreateDocumentWithHierarchy(
      "repository", "repository", repo.FullName, repo.HTMLURL, 0,
      BuildGitRepositoryCategories(repo.Owner ? repo.Owner->UserName : "", repo.Name), datasource,
      lang::Sprintf("repo-%s-%d", repo.FullName, repo.ID));
  doc.Summary = repo.Description;
  doc.Owner = UserOf(repo.Owner);
  doc.Created = repo.Created;
  doc.Updated = repo.Updated;
  doc.Metadata = {{"repository_id", lang::Value(repo.ID)},
                  {"full_name", lang::Value(repo.FullName)},
                  {"private", lang::Value(repo.Private)},
                  {"fork", lang::Value(repo.Fork)},
                  {"stars_count", lang::Value(repo.Stars)},
                  {"watchers_count", lang::Value(repo.Watchers)},
                  {"forks_count", lang::Value(repo.Forks)},
                  {"open_issues_count", lang::Value(repo.OpenIssues)},
                  {"default_branch", lang::Value(repo.DefaultBranch)}};
  return doc;
}

// Serves issues and pull requests alike through their shared base. The key sets the document's
// type and folder, and the state is passed separately because pull requests may override it.
core::Document transformContentableToDocument(const contentable& item, std::string_view key, const std::string& state,
                                              const std::vector<Comment>& comments, const Repository& repo,
                                              const core::DataSource& datasource) {
  git::ItemFields fields;
  fields.Key = std::string(key);
  fields.Title = item.Title;
  fields.URL = item.HTMLURL;
  fields.Content = git::ItemContent(item.Body, comments);
  fields.Tags = git::LabelNames(item.Labels);
  fields.Owner = UserOf(item.Poster);
  fields.Created = item.Created;
  fields.Updated = item.Updated;
  fields.Metadata = {{"id", lang::Value(item.ID)},
                     {"number", lang::Value(item.Index)},
                     {"state", lang::Value(state)},
                     {"comments", lang::Value(item.Comments)},
                     {"repository_id", lang::Value(repo.ID)},
                     {"repository_full_name", lang::Value(repo.FullName)}};
  // Built from key, repository ID and item ID, so an issue and a pull request cannot collide, nor
  // can items of different repositories. Titles and names play no part, so renaming leaves the id
  // unchanged.
  return git::ItemDocument(std::move(fields),
                           BuildGitItemCategories(repo.Owner ? repo.Owner->UserName : "", repo.Name, std::string(key)),
                           datasource, lang::Sprintf("%s-%d-%d", key, repo.ID, item.ID));
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  // Settings are checked before the client is made, so a rejected datasource causes no network
  // request.
  if (lang::error err = git::CheckSettings(kName, git::SettingsText(cfg), cfg.Token.Get(), cfg.Owner, datasource)) {
    return err;
  }
  lang::Result<rest::Client> client = NewGiteaClient(ctx->CancelContext(), cfg.BaseURL, cfg.Token.Get());
  if (!client) {
    return errors::Errorf("failed to create gitea client for datasource [%s]: %v", datasource.Name, client.error());
  }
  // Takes the client over by move; the local one must not be used afterwards. The Config stays
  // here and is merely borrowed.
  Crawl crawl(this, ctx, connector, datasource, cfg, std::move(*client));
  if (lang::error err = crawl.processRepos()) return err;
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  // Init receives the configuration and the object's own pointer, and must succeed in running
  // before the processor is handed to the pipeline.
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::gitea
