/*
 * Crawls the repositories of one GitHub owner and turns them, and on request their issues and pull
 * requests, into documents. Fetch parses and checks the settings, then runs a Crawl, which looks
 * up the owner, pages through the repositories and hands them to the shared RepoCrawl with
 * callbacks that build the repository document and index its items. The item listings run inside
 * those callbacks, so requests nest: a repository page, an item page, then the comments of one
 * item. The owner lookup has to come first, because the account type decides which listing path is
 * used.
 */
#include "plugins/connectors/github/github.h"

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "plugins/connectors/common/git/crawl.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::github {

namespace git = plugins::connectors::common::git;
namespace httpclient = framework::core::api::httpclient;

DESCRIBE_RECORD(Config, NO_BASES, (Token, R"(config:"token" json:"token")"), (Owner, R"(config:"owner" json:"owner")"),
                (Repos, R"(config:"repos" json:"repos")"),
                (IndexIssues, R"(config:"index_issues" json:"index_issues")"),
                (IndexPullRequests, R"(config:"index_pull_requests" json:"index_pull_requests")"));
DESCRIBE_RECORD(User, NO_BASES, (Login, R"(json:"login")"), (Type, R"(json:"type")"),
                (AvatarURL, R"(json:"avatar_url")"));
DESCRIBE_RECORD(Repository, NO_BASES, (ID, R"(json:"id")"), (Name, R"(json:"name")"),
                (FullName, R"(json:"full_name")"), (HTMLURL, R"(json:"html_url")"),
                (Description, R"(json:"description")"), (Topics, R"(json:"topics")"), (Private, R"(json:"private")"),
                (Fork, R"(json:"fork")"), (StargazersCount, R"(json:"stargazers_count")"),
                (WatchersCount, R"(json:"watchers_count")"), (ForksCount, R"(json:"forks_count")"),
                (OpenIssuesCount, R"(json:"open_issues_count")"), (DefaultBranch, R"(json:"default_branch")"),
                (Language, R"(json:"language")"), (Owner, R"(json:"owner")"), (CreatedAt, R"(json:"created_at")"),
                (UpdatedAt, R"(json:"updated_at")"));
DESCRIBE_RECORD(Label, NO_BASES, (Name, R"(json:"name")"));
DESCRIBE_RECORD(Contentable, NO_BASES, (ID, R"(json:"id")"), (Number, R"(json:"number")"),
                (Title, R"(json:"title")"), (Body, R"(json:"body")"), (State, R"(json:"state")"),
                (HTMLURL, R"(json:"html_url")"), (AuthorAssociation, R"(json:"author_association")"),
                (User, R"(json:"user")"), (Labels, R"(json:"labels")"), (CreatedAt, R"(json:"created_at")"),
                (UpdatedAt, R"(json:"updated_at")"));
// Naming Contentable as a base lets the decoder fill the shared fields, such as number and body,
// next to pull_request.
DESCRIBE_RECORD(Issue, BASES(Contentable), (PullRequest, R"(json:"pull_request")"));
DESCRIBE_RECORD(PullRequest, BASES(Contentable), (Merged, R"(json:"merged")"), (MergedAt, R"(json:"merged_at")"));
DESCRIBE_RECORD(Comment, NO_BASES, (Body, R"(json:"body")"));

namespace {

// Puts the page size after whatever filters a listing adds: {{"state", "all"}} becomes state=all
// followed by per_page=100, and no argument gives per_page=100 alone.
rest::Query ListQuery(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
  rest::Query q(extra);
  q.emplace_back("per_page", std::to_string(kPerPage));
  return q;
}

// Fetches the owner's account. ListRepos later needs its Type to choose the path and its Login to
// fill it. A failed request and a body that does not decode both come back as an error.
lang::Result<User> GetUser(const lang::Context& ctx, const rest::Client& client, const std::string& owner) {
  const std::string path = rest::Path({"users", owner});
  lang::Result<rest::Response> res = client.Get(ctx, path);
  if (!res) return lang::Fail(res.error());
  User user;
  if (lang::error err = rest::DecodeBody(*res, client.BaseURL() + path, user)) return lang::Fail(err);
  return user;
}

// The login serves as both name and user id, since User carries no separate display name.
core::UserInfo Author(const User& user) { return core::UserInfo{user.AvatarURL, user.Login, user.Login}; }

// One run over one datasource.
class Crawl {
 public:
  // This class does no filtering by cfg.Repos itself; the list is handed to RepoCrawl together
  // with the log format for a repository being processed.
  Crawl(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
        const Config& cfg)
      : cfg_(cfg),
        client_(NewGitHubClient(cfg.Token.Get())),
        crawl_(plugin, ctx, connector, datasource, std::string(kName), cfg.Repos,
               "[%s connector] processing repo: %s") {}

  // Returns an error for a failed owner lookup or repository listing. Errors from the item
  // listings end inside processIssues and processPullRequests, which return nothing, so they do
  // not show up in this result.
  lang::error processRepos() {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    lang::Result<User> user = GetUser(ctx, client_, cfg_.Owner);
    if (!user) {
      return git::CrawlFailed(kName, lang::Sprintf("failed to get user for [name=%s]", cfg_.Owner), user.error());
    }
    // Names the item types switched on in the settings; with both switches off the list stays
    // empty. It has to agree with the two calls in the item callback below.
    std::vector<std::string> types;
    if (cfg_.IndexIssues) types.emplace_back(git::kIssue);
    if (cfg_.IndexPullRequests) types.emplace_back(git::kPullRequest);
    lang::error err = ListRepos(ctx, client_, *user, [&](std::vector<Repository>& page) {
      for (const Repository& repo : page) {
        // The document and the items are passed as callbacks, so Visit decides whether and when
        // they run, and a repository whose item callback is not called costs no item request. Both
        // capture repo by reference and are valid only while this page is being handled.
        const bool more = crawl_.Visit(
            {repo.Name, repo.FullName, cfg_.Owner, types},
            [&] { return transformRepoToDocument(repo, crawl_.Datasource()); },
            [&] {
              if (cfg_.IndexIssues) processIssues(repo);
              if (cfg_.IndexPullRequests) processPullRequests(repo);
            });
        // False from the page callback ends the paging, so no further repository page is
        // requested.
        if (!more) return false;
      }
      return true;
    });
    if (err) return git::CrawlFailed(kName, lang::Sprintf("failed to list repos for owner %s", cfg_.Owner), err);
    return nullptr;
  }

 private:
  // Builds one document per issue after a separate comment listing for it. A full page of 100 real
  // issues therefore costs at least 100 further requests, which matters for the rate limit.
  void processIssues(const Repository& repo) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    lang::error err = ListIssues(ctx, client_, cfg_.Owner, repo.Name, [&](std::vector<Issue>& page) {
      return crawl_.CollectPage(page.size(), [&](size_t i, std::vector<core::Document>& docs) {
        const Issue& issue = page[i];
        // Pull requests are indexed by their own listing only.
        if (!issue.PullRequest.IsNull()) return true;
        // Runs after the pull request test so that skipped entries cost no request. The comment
        // path takes the issue's Number, whereas the document id is built from its ID; the two are
        // not interchangeable.
        std::vector<Comment> comments = ListComments(ctx, client_, cfg_.Owner, repo.Name, issue.Number);
        docs.push_back(
            transformContentableToDocument(issue, git::kIssue, issue.State, comments, repo, crawl_.Datasource()));
        return true;
      });
    });
    // The failure ends here, so the pull requests of this repository and the repositories after it
    // are still tried.
    if (err) LOG_ERRORF("[%s connector] failed to list issues for repo %s/%s: %v", kName, cfg_.Owner, repo.Name, err);
  }

  // Works like processIssues, but takes the state from pullRequestState, so a merged pull request
  // is indexed as "merged" where the service says "closed".
  void processPullRequests(const Repository& repo) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    lang::error err = ListPullRequests(ctx, client_, cfg_.Owner, repo.Name, [&](std::vector<PullRequest>& page) {
      return crawl_.CollectPage(page.size(), [&](size_t i, std::vector<core::Document>& docs) {
        const PullRequest& pr = page[i];
        // GitHub serves the conversation of a pull request under the issues path, so the same
        // ListComments works with pr.Number.
        std::vector<Comment> comments = ListComments(ctx, client_, cfg_.Owner, repo.Name, pr.Number);
        docs.push_back(transformContentableToDocument(pr, git::kPullRequest, pullRequestState(pr), comments, repo,
                                                      crawl_.Datasource()));
        return true;
      });
    });
    if (err) {
      LOG_ERRORF("[%s connector] failed to list pull requests for repo %s/%s: %v", kName, cfg_.Owner, repo.Name, err);
    }
  }

  // Held by reference, so the Config must outlive this object; Fetch declares its Config before
  // the Crawl, which destroys them in the right order.
  const Config& cfg_;
  rest::Client client_;
  git::RepoCrawl crawl_;
};

}  // namespace

rest::Client NewGitHubClient(const std::string& token) {
  return rest::Client(httpclient::GetHttpClient(std::string(kName)), std::string(kAPIURL),
                      {{"Authorization", "Bearer " + token}});
}

lang::error ListRepos(const lang::Context& ctx, const rest::Client& client, const User& user,
                      const std::function<bool(std::vector<Repository>&)>& callback) {
  // The comparison is exact. Type "Organization" leads to orgs/<login>/repos; anything else, an
  // empty type included, falls back to users/<login>/repos.
  const std::string path = user.Type == "Organization" ? rest::Path({"orgs", user.Login, "repos"})
                                                       : rest::Path({"users", user.Login, "repos"});
  return rest::ForEachPageOf<Repository>(ctx, client, path, ListQuery(), callback);
}

lang::error ListIssues(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                       const std::string& repo, const std::function<bool(std::vector<Issue>&)>& callback) {
  // GitHub lists only open issues unless told otherwise; without state=all the closed ones would
  // be missing from the index.
  return rest::ForEachPageOf<Issue>(ctx, client, rest::Path({"repos", owner, repo, "issues"}),
                                    ListQuery({{"state", "all"}}), callback);
}

lang::error ListPullRequests(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                             const std::string& repo, const std::function<bool(std::vector<PullRequest>&)>& callback) {
  // Without state=all the listing would hold open pull requests only, and pullRequestState would
  // have no merged ones to report.
  return rest::ForEachPageOf<PullRequest>(ctx, client, rest::Path({"repos", owner, repo, "pulls"}),
                                          ListQuery({{"state", "all"}}), callback);
}

// Takes the number of an issue or of a pull request, since GitHub numbers both in one sequence per
// repository.
std::vector<Comment> ListComments(const lang::Context& ctx, const rest::Client& client, const std::string& owner,
                                  const std::string& repo, int64_t number) {
  std::vector<Comment> all;
  lang::error err = rest::ForEachPageOf<Comment>(
      ctx, client, rest::Path({"repos", owner, repo, "issues", std::to_string(number), "comments"}), ListQuery(),
      [&](std::vector<Comment>& page) {
        // The page is handed over as mutable, so the bodies can be moved out rather than copied;
        // its entries must not be read afterwards.
        for (Comment& c : page) all.push_back(std::move(c));
        return true;
      });
  // The error goes no further than the log. The caller gets the comments of the pages before it
  // and indexes the item with that shorter text.
  if (err) {
    LOG_WARNF("[%s connector] failed to list comments [repo=%s/%s, number=#%d]: %v", kName, owner, repo, number, err);
  }
  return all;
}

// The condition is the whole of Merged || MergedAt, since || binds tighter than ?:. A closed pull
// request with a merge time gives "merged", a closed one without stays "closed" and an open one
// stays "open".
std::string pullRequestState(const PullRequest& pr) {
  // The listing leaves `merged` out; a merge time says the same.
  return pr.Merged || pr.MergedAt ? "merged" : pr.State;
}

core::Document transformRepoToDocument(const Repository& repo, const core::DataSource& datasource) {
  // The size is 0 because a repository document gets no content. The id joins full name and
  // number, so "Acme/tools" with ID 101 gives "repo-Acme/tools-101"; a renamed repository
  // therefore gets a new id although its number stays.
  core::Document doc = CreateDocumentWithHierarchy(
      "repository", "repository", repo.FullName, repo.HTMLURL, 0,
      BuildGitRepositoryCategories(repo.Owner.Login, repo.Name), datasource,
      lang::Sprintf("repo-%s-%d", repo.FullName, repo.ID));
  doc.Summary = repo.Description;
  doc.Tags = repo.Topics;
  doc.Owner = core::UserInfo{repo.Owner.AvatarURL, repo.Owner.Login, repo.Owner.Login};
  doc.Created = repo.CreatedAt;
  doc.Updated = repo.UpdatedAt;
  doc.Metadata = {{"repository_id", lang::Value(repo.ID)},
                  {"full_name", lang::Value(repo.FullName)},
                  {"private", lang::Value(repo.Private)},
                  {"fork", lang::Value(repo.Fork)},
                  {"stargazers_count", lang::Value(repo.StargazersCount)},
                  {"watchers_count", lang::Value(repo.WatchersCount)},
                  {"forks_count", lang::Value(repo.ForksCount)},
                  {"open_issues_count", lang::Value(repo.OpenIssuesCount)},
                  {"default_branch", lang::Value(repo.DefaultBranch)}};
  // A null language leaves the key out of the metadata instead of storing an empty string.
  if (repo.Language) doc.Metadata["language"] = lang::Value(*repo.Language);
  return doc;
}

// Takes the shared base by reference, so an issue and a pull request go through the same code. The
// key is used for the item type, the category and the id: "pull_request" with repository 101 and
// item 7 gives "pull_request-101-7".
core::Document transformContentableToDocument(const Contentable& item, std::string_view key, const std::string& state,
                                              const std::vector<Comment>& comments, const Repository& repo,
                                              const core::DataSource& datasource) {
  git::ItemFields fields;
  fields.Key = std::string(key);
  fields.Title = item.Title;
  fields.URL = item.HTMLURL;
  fields.Content = git::ItemContent(item.Body, comments);
  fields.Tags = git::LabelNames(item.Labels);
  fields.Owner = Author(item.User);
  fields.Created = item.CreatedAt;
  fields.Updated = item.UpdatedAt;
  // Stores the state argument and not item.State, because the State of a merged pull request still
  // reads "closed".
  fields.Metadata = {{"id", lang::Value(item.ID)},
                     {"state", lang::Value(state)},
                     {"number", lang::Value(item.Number)},
                     {"author_association", lang::Value(item.AuthorAssociation)},
                     {"repository_id", lang::Value(repo.ID)},
                     {"repository_full_name", lang::Value(repo.FullName)}};
  return git::ItemDocument(std::move(fields), BuildGitItemCategories(repo.Owner.Login, repo.Name, std::string(key)),
                           datasource, lang::Sprintf("%s-%d-%d", key, repo.ID, item.ID));
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  // Comes before the Crawl and its client are made, so rejected settings send no request.
  if (lang::error err = git::CheckSettings(kName, git::SettingsText(cfg), cfg.Token.Get(), cfg.Owner, datasource)) {
    return err;
  }
  Crawl crawl(this, ctx, connector, datasource, cfg);
  if (lang::error err = crawl.processRepos()) return err;
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

// The cfg here belongs to the processor; token and owner are read from the datasource on every
// Fetch. Init also receives the plugin as a plain pointer to itself, which adds no reference to
// the shared_ptr and so creates no ownership cycle.
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::github
