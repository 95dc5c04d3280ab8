/*
 * Crawls the projects of one GitLab user or group and indexes them with their issues, merge
 * requests, wiki pages and snippets, as far as the settings ask. Fetch checks the settings, builds
 * a client for the configured server and runs a Crawl, which pages through the projects and lets
 * the shared RepoCrawl call back for each project's document and items. Whether the owner is a
 * group must be known before the projects can be listed. Paged listings go through ListPages,
 * which watches for cancellation between pages; wikis come in a single request. The transform
 * functions build documents from decoded answers and send nothing.
 */
#include "plugins/connectors/gitlab/gitlab.h"

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/url.h"
#include "plugins/connectors/common/git/crawl.h"
#include "plugins/connectors/hierarchy.h"

namespace plugins::connectors::gitlab {

namespace errors = framework::core::errors;
namespace git = plugins::connectors::common::git;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;

DESCRIBE_RECORD(Config, NO_BASES, (BaseURL, R"(config:"base_url" json:"base_url")"),
                (Token, R"(config:"token" json:"token")"), (Owner, R"(config:"owner" json:"owner")"),
                (Repos, R"(config:"repos" json:"repos")"),
                (IndexIssues, R"(config:"index_issues" json:"index_issues")"),
                (IndexMergeRequests, R"(config:"index_merge_requests" json:"index_merge_requests")"),
                (IndexWikis, R"(config:"index_wikis" json:"index_wikis")"),
                (IndexSnippets, R"(config:"index_snippets" json:"index_snippets")"),
                (HTTPClient, R"(config:"http_client" json:"http_client")"));
DESCRIBE_RECORD(BasicUser, NO_BASES, (ID, R"(json:"id")"), (Username, R"(json:"username")"),
                (Name, R"(json:"name")"), (AvatarURL, R"(json:"avatar_url")"));
DESCRIBE_RECORD(Namespace, NO_BASES, (ID, R"(json:"id")"), (Name, R"(json:"name")"), (Path, R"(json:"path")"),
                (Kind, R"(json:"kind")"), (FullPath, R"(json:"full_path")"));
DESCRIBE_RECORD(ProjectLinks, NO_BASES, (Self, R"(json:"self")"), (Issues, R"(json:"issues")"),
                (MergeRequests, R"(json:"merge_requests")"), (RepoBranches, R"(json:"repo_branches")"),
                (Labels, R"(json:"labels")"), (Events, R"(json:"events")"), (Members, R"(json:"members")"),
                (ClusterAgents, R"(json:"cluster_agents")"));
DESCRIBE_RECORD(Project, NO_BASES, (ID, R"(json:"id")"), (Name, R"(json:"name")"), (Path, R"(json:"path")"),
                (NameWithNamespace, R"(json:"name_with_namespace")"),
                (PathWithNamespace, R"(json:"path_with_namespace")"), (Description, R"(json:"description")"),
                (WebURL, R"(json:"web_url")"), (AvatarURL, R"(json:"avatar_url")"), (Topics, R"(json:"topics")"),
                (Visibility, R"(json:"visibility")"), (MergeMethod, R"(json:"merge_method")"),
                (StarCount, R"(json:"star_count")"), (ForksCount, R"(json:"forks_count")"),
                (DefaultBranch, R"(json:"default_branch")"), (SSHURLToRepo, R"(json:"ssh_url_to_repo")"),
                (HTTPURLToRepo, R"(json:"http_url_to_repo")"), (ReadmeURL, R"(json:"readme_url")"),
                (Namespace, R"(json:"namespace")"), (Owner, R"(json:"owner")"),
                (ForkedFromProject, R"(json:"forked_from_project")"), (Links, R"(json:"_links")"),
                (CreatedAt, R"(json:"created_at")"), (UpdatedAt, R"(json:"updated_at")"));
DESCRIBE_RECORD(Item, NO_BASES, (ID, R"(json:"id")"), (IID, R"(json:"iid")"), (ProjectID, R"(json:"project_id")"),
                (Title, R"(json:"title")"), (Description, R"(json:"description")"), (State, R"(json:"state")"),
                (WebURL, R"(json:"web_url")"), (Labels, R"(json:"labels")"), (Upvotes, R"(json:"upvotes")"),
                (Downvotes, R"(json:"downvotes")"), (Author, R"(json:"author")"),
                (CreatedAt, R"(json:"created_at")"), (UpdatedAt, R"(json:"updated_at")"));
DESCRIBE_RECORD(Note, NO_BASES, (Body, R"(json:"body")"));
DESCRIBE_RECORD(WikiPage, NO_BASES, (Format, R"(json:"format")"), (Slug, R"(json:"slug")"),
                (Title, R"(json:"title")"), (Content, R"(json:"content")"), (Encoding, R"(json:"encoding")"));
DESCRIBE_RECORD(SnippetFile, NO_BASES, (Path, R"(json:"path")"), (RawURL, R"(json:"raw_url")"));
DESCRIBE_RECORD(Snippet, NO_BASES, (ID, R"(json:"id")"), (Title, R"(json:"title")"),
                (FileName, R"(json:"file_name")"), (Description, R"(json:"description")"),
                (Visibility, R"(json:"visibility")"), (Author, R"(json:"author")"),
                (CreatedAt, R"(json:"created_at")"), (UpdatedAt, R"(json:"updated_at")"),
                (ProjectID, R"(json:"project_id")"), (WebURL, R"(json:"web_url")"), (RawURL, R"(json:"raw_url")"),
                (Files, R"(json:"files")"), (RepositoryStorage, R"(json:"repository_storage")"));

namespace {

// Has no leading slash because APIBase makes sure of one before appending this, and ends in a
// slash so that relative paths can be put straight behind it.
constexpr std::string_view kAPISuffix = "api/v4/";

rest::Query PageQuery() { return {{"per_page", std::to_string(kPerPage)}}; }

// ForEachPageOf with the context tested before every page.
template <class T>
lang::error ListPages(const lang::Context& ctx, const rest::Client& client, const std::string& path,
                      rest::Query query, const std::function<bool(std::vector<T>&)>& callback) {
  // Tested up front so that a context already canceled does not even send the request for the
  // first page.
  if (lang::error err = CheckContextDone(ctx)) return err;
  // Carries a cancellation out of the page callback, which can only return a bool and so cannot
  // report the reason for stopping.
  lang::error canceled;
  lang::error err = rest::ForEachPageOf<T>(ctx, client, path, std::move(query), [&](std::vector<T>& page) {
    // A stop asked for by the callback leaves canceled unset, so this function adds no error of
    // its own to it.
    if (!callback(page)) return false;
    // Runs once a page has been handled and before the next one is fetched. It also runs after the
    // last page, so a cancellation during that page is still returned although every page was
    // processed.
    canceled = CheckContextDone(ctx);
    return !canceled;
  });
  // A request error takes precedence; canceled is the result only when the paging itself reported
  // nothing.
  return err ? err : canceled;
}

std::string ItemPath(ItemKind kind) { return kind == ItemKind::kIssue ? "issues" : "merge_requests"; }

// Keeps absence visible: a project or item without a user gets no owner, rather than an owner with
// empty fields.
std::optional<core::UserInfo> UserOf(const std::optional<BasicUser>& user) {
  if (!user) return std::nullopt;
  return core::UserInfo{user->AvatarURL, user->Name, user->Username};
}

// Gives a null value when the project came without links, so the payload has its "links" key in
// either case.
lang::Value LinksValue(const std::optional<ProjectLinks>& links) {
  if (!links) return lang::Value();
  return lang::Value(lang::Map{{"self", lang::Value(links->Self)},
                               {"issues", lang::Value(links->Issues)},
                               {"merge_requests", lang::Value(links->MergeRequests)},
                               {"repo_branches", lang::Value(links->RepoBranches)},
                               {"labels", lang::Value(links->Labels)},
                               {"events", lang::Value(links->Events)},
                               {"members", lang::Value(links->Members)},
                               {"cluster_agents", lang::Value(links->ClusterAgents)}});
}

// Files items under the display names of namespace and project, not under their paths.
// processProjects passes the same two names to Visit and transformProjectToDocument uses them too,
// so a change here has to be made in all three places.
std::vector<std::string> ItemCategories(const Project& project, std::string_view key) {
  return BuildGitItemCategories(project.Namespace.Name, project.Name, std::string(key));
}

// One run over one datasource.
class Crawl {
 public:
  // The client arrives ready-made because building it can fail on a bad base_url, which Fetch has
  // to report and this constructor cannot return.
  Crawl(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
        const Config& cfg, rest::Client client)
      : cfg_(cfg),
        client_(std::move(client)),
        crawl_(plugin, ctx, connector, datasource, std::string(kName), cfg.Repos,
               "[%s connector] processing project: %s") {}

  lang::error processProjects() {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    // Groups and users list their projects under different paths. When the lookup itself fails the
    // run ends here, since guessing the kind of owner could query the wrong path.
    lang::Result<bool> group = isGroupOwner(ctx, client_, cfg_.Owner);
    if (!group) {
      const std::string what = lang::Sprintf("failed to check whether the owner is a group [Owner=%s]", cfg_.Owner);
      return git::CrawlFailed(kName, what, group.error());
    }
    // Follows the same four switches as the item callback below; a new item type has to be added
    // in both places.
    std::vector<std::string> types;
    if (cfg_.IndexIssues) types.emplace_back(git::kIssue);
    if (cfg_.IndexMergeRequests) types.emplace_back(git::kMergeRequest);
    if (cfg_.IndexWikis) types.emplace_back(git::kWiki);
    if (cfg_.IndexSnippets) types.emplace_back(git::kSnippet);
    lang::error err = ListProjects(ctx, client_, cfg_.Owner, *group, [&](std::vector<Project>& page) {
      for (const Project& project : page) {
        const bool more = crawl_.Visit(
            {project.Name, project.NameWithNamespace, project.Namespace.Name, types},
            [&] { return transformProjectToDocument(project, crawl_.Datasource()); },
            [&] {
              // These calls return nothing, so a failed issue listing does not keep the merge
              // requests, wikis or snippets of the same project from being tried.
              if (cfg_.IndexIssues) processItems(project, ItemKind::kIssue);
              if (cfg_.IndexMergeRequests) processItems(project, ItemKind::kMergeRequest);
              if (cfg_.IndexWikis) processWikis(project);
              if (cfg_.IndexSnippets) processSnippets(project);
            });
        // Passes the stop on to ListPages, which then requests no further project page.
        if (!more) return false;
      }
      return true;
    });
    if (err) return git::CrawlFailed(kName, lang::Sprintf("failed to list projects for owner %s", cfg_.Owner), err);
    return nullptr;
  }

 private:
  // Issues (processIssues) and merge requests (processMergeRequests).
  void processItems(const Project& project, ItemKind kind) {
    // Chooses the wording of the log messages only; request paths and document type follow from
    // kind.
    const bool issue = kind == ItemKind::kIssue;
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    lang::error err = ListItems(ctx, client_, project.ID, kind, [&](std::vector<Item>& page) {
      return crawl_.CollectPage(page.size(), [&](size_t i, std::vector<core::Document>& docs) {
        const Item& item = page[i];
        // One listing per item, addressed by IID, the item's number within its project. The
        // document id uses item.ID instead, so the two must not be swapped.
        Notes notes = ListComments(ctx, client_, project.ID, kind, item.IID);
        if (notes.Err) {
          // Sorts the failure by its code. Cancellation ends the listing, while a missing
          // discussion and any other error are logged at different levels and leave the item to be
          // indexed.
          switch (ResolveCode(notes.Err)) {
            case kCodeCanceled:
              LOG_WARNF(issue ? "[%s connector] context canceled, stopping list comments for issue [project=%v, "
                                "issue=#%d]: %v"
                              : "[%s connector] context canceled, stopping list comments for merge request "
                                "[project=%v, merge_request=#%d]: %v",
                        kName, project.NameWithNamespace, item.IID, notes.Err);
              // Leaves before the item is added to docs, so a cancellation does not produce a
              // document that merely lacks its comments.
              return false;
            case kCodeNotFound:
              LOG_DEBUGF(issue ? "[%s connector] comments not found for issue [project=%v, issue=#%d]: %v"
                               : "[%s connector] comments not found for merge request [project=%v, "
                                 "merge_request=#%d]: %v",
                         kName, project.NameWithNamespace, item.IID, notes.Err);
              break;
            default:
              LOG_WARNF(issue ? "[%s connector] failed to list comments for issue [project=%v, issue=#%d]: %v"
                              : "[%s connector] failed to list comments for merge request [project=%v, "
                                "merge_request=#%d]: %v",
                        kName, project.NameWithNamespace, item.IID, notes.Err);
          }
        }
        // Reached on success and after a tolerated failure alike. In the second case notes.Items
        // holds what was read before the error, possibly nothing.
        docs.push_back(transformItemToDocument(item, kind, notes.Items, project, crawl_.Datasource()));
        return true;
      });
    });
    if (err) {
      LOG_ERRORF(issue ? "[%s connector] failed to list issues for project [%s]: %v"
                       : "[%s connector] failed to list merge requests for project %s: %v",
                 kName, project.NameWithNamespace, err);
    }
  }

  void processWikis(const Project& project) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    // Unlike the other listings this one returns all pages of the wiki at once, so an error means
    // that no wiki page of the project is indexed.
    lang::Result<std::vector<WikiPage>> pages = ListWikiPages(ctx, client_, project.ID);
    if (!pages) {
      LOG_ERRORF("[%s connector] failed to list wiki pages for project [%s]: %v", kName, project.NameWithNamespace,
                 pages.error());
      return;
    }
    // Called once with the full count. The result is not needed, because there is no later page
    // whose request it could prevent.
    crawl_.CollectPage(pages->size(), [&](size_t i, std::vector<core::Document>& docs) {
      // A decoded wiki page carries no web address of its own, so the client's base is passed
      // along for BuildWikiURL to derive one.
      docs.push_back(transformWikiToDocument((*pages)[i], project, client_.BaseURL(), crawl_.Datasource()));
      return true;
    });
  }

  void processSnippets(const Project& project) {
    const lang::Context ctx = crawl_.Ctx()->CancelContext();
    // Each snippet becomes a document from the listing alone; no request is made for the text of
    // its files.
    lang::error err = ListProjectSnippets(ctx, client_, project.ID, [&](std::vector<Snippet>& page) {
      return crawl_.CollectPage(page.size(), [&](size_t i, std::vector<core::Document>& docs) {
        docs.push_back(transformSnippetToDocument(page[i], project, crawl_.Datasource()));
        return true;
      });
    });
    if (err) {
      LOG_ERRORF("[%s connector] failed to list snippets for project [%s]: %v", kName, project.NameWithNamespace,
                 err);
    }
  }

  // Refers to the Config in Fetch, which is declared before the Crawl and therefore destroyed
  // after it. Keeping a Crawl beyond that scope would leave this dangling.
  const Config& cfg_;
  rest::Client client_;
  git::RepoCrawl crawl_;
};

}  // namespace

// Turns the configured address into the root of the API, with the public service as the default
// for an empty setting. A bare host gains /api/v4/, while an address that already ends in /api/v4
// gains just the final slash.
std::string APIBase(const std::string& baseURL) {
  std::string base = baseURL.empty() ? std::string(kPublicURL) : baseURL;
  // Only the path decides; a query or fragment has no place in a base.
  if (!base.ends_with('/')) base.push_back('/');
  // Must follow the slash step: tested before it, an address ending in "/api/v4" would not match
  // the suffix and would get it a second time.
  if (!base.ends_with(kAPISuffix)) base += kAPISuffix;
  return base;
}

lang::Result<rest::Client> NewGitLabClient(const std::string& token, const std::string& baseURL,
                                           const std::string& httpClient) {
  const std::string base = APIBase(baseURL);
  lang::Result<util::URL> url = util::ParseRequestURI(base);
  // Accepts http and https with a host and nothing after the path. APIBase appends to plain text,
  // so a setting ending in "?a=1" becomes "?a=1/api/v4/": the suffix lands in the query, which is
  // then not empty and is refused here. The fragment is looked for in the text itself.
  if (!url || url->Host.empty() || (url->Scheme != "http" && url->Scheme != "https") || !url->RawQuery.empty() ||
      base.find('#') != std::string::npos) {
    // Quotes the value as configured, not the completed base, so that it can be found again in the
    // settings.
    return lang::Fail(errors::Errorf("invalid base_url [%s]", baseURL));
  }
  // The completed base becomes the client's base, to which the relative paths of all listings are
  // added. GitLab reads an access token from the PRIVATE-TOKEN header.
  return rest::Client(httpclient::GetHttpClient(httpClient), base, {{"PRIVATE-TOKEN", token}});
}

// Asks for groups/<owner> and reads the answer as a yes or no. Success means a group, 404 means
// none, and any other failure is returned as an error, so that a refused token or a server fault
// is not mistaken for "this is a user".
lang::Result<bool> isGroupOwner(const lang::Context& ctx, const rest::Client& client, const std::string& owner) {
  lang::Result<rest::Response> res = client.Get(ctx, rest::Path({"groups", owner}));
  if (res) return true;
  // False says only that no group was found; whether a user of that name exists shows when its
  // projects are listed.
  if (rest::StatusOf(res.error()) == 404) return false;
  return lang::Fail(res.error());
}

lang::error ListProjects(const lang::Context& ctx, const rest::Client& client, const std::string& owner, bool group,
                         const std::function<bool(std::vector<Project>&)>& callback) {
  // The query holds nothing but the page size, so for a group GitLab applies its default and
  // leaves out projects that belong to subgroups.
  return ListPages<Project>(ctx, client, rest::Path({group ? "groups" : "users", owner, "projects"}), PageQuery(),
                            callback);
}

lang::error ListItems(const lang::Context& ctx, const rest::Client& client, int64_t projectID, ItemKind kind,
                      const std::function<bool(std::vector<Item>&)>& callback) {
  // No state filter is needed: GitLab returns items in every state when none is given, unlike
  // GitHub, which would return the open ones.
  return ListPages<Item>(ctx, client, rest::Path({"projects", std::to_string(projectID), ItemPath(kind)}),
                         PageQuery(), callback);
}

lang::error ListProjectSnippets(const lang::Context& ctx, const rest::Client& client, int64_t projectID,
                                const std::function<bool(std::vector<Snippet>&)>& callback) {
  return ListPages<Snippet>(ctx, client, rest::Path({"projects", std::to_string(projectID), "snippets"}),
                            PageQuery(), callback);
}

lang::Result<std::vector<WikiPage>> ListWikiPages(const lang::Context& ctx, const rest::Client& client,
                                                  int64_t projectID) {
  // This request does not go through ListPages, so the cancellation test has to be made here.
  if (lang::error err = CheckContextDone(ctx)) return lang::Fail(err);
  const std::string path = rest::Path({"projects", std::to_string(projectID), "wikis"});
  // with_content makes the listing include the text of the pages. Without it Content would stay
  // empty and each page would need a request of its own.
  lang::Result<rest::Response> res = client.Get(ctx, path, {{"with_content", "true"}});
  if (!res) return lang::Fail(res.error());
  std::vector<WikiPage> pages;
  if (lang::error err = rest::DecodeBody(*res, client.BaseURL() + path, pages)) return lang::Fail(err);
  return pages;
}

// Returns notes and error side by side, because a caller may want the notes read before a failure.
// Err is empty on success; otherwise its code tells processItems whether to stop or to go on.
Notes ListComments(const lang::Context& ctx, const rest::Client& client, int64_t projectID, ItemKind kind,
                   int64_t iid) {
  Notes notes;
  lang::error err = ListPages<Note>(
      ctx, client, rest::Path({"projects", std::to_string(projectID), ItemPath(kind), std::to_string(iid), "notes"}),
      PageQuery(), [&](std::vector<Note>& page) {
        for (Note& n : page) notes.Items.push_back(std::move(n));
        return true;
      });
  if (!err) return notes;
  // Tested first, and the notes already read are dropped: a list cut short by the end of the run
  // is not meant to be indexed.
  if (ResolveCode(err) == kCodeCanceled) {
    notes.Items.clear();
    notes.Err = err;
  } else if (rest::StatusOf(err) == 404) {
    // Gives a 404 its own code, so that processItems can tell it from other failures through
    // ResolveCode without looking at the HTTP status.
    notes.Err = NewError(err, kCodeNotFound, "not found");
  } else {
    // Other errors are passed on unchanged and the notes stay: if the third page fails, those of
    // the first two are still returned.
    notes.Err = err;
  }
  return notes;
}

// Derives the browser address of a wiki page from the API base by keeping scheme and host and
// setting a new path. For project path "acme/tools" and slug "home" that path is
// "/acme/tools/-/wikis/home". A base that does not parse gives an empty string.
std::string BuildWikiURL(const std::string& apiBase, const std::string& pathWithNamespace, const std::string& slug) {
  lang::Result<util::URL> url = util::ParseRequestURI(apiBase);
  if (!url) return "";
  url->Path = lang::Sprintf("/%s/-/wikis/%s", pathWithNamespace, slug);
  // Cleared so that no encoded form of the API path lives on beside the new Path.
  url->RawPath.clear();
  url->RawQuery.clear();
  return url->String();
}

core::Document transformProjectToDocument(const Project& project, const core::DataSource& datasource) {
  // The size is 0 because the document gets no content. The id holds the display name as well as
  // the number, so "Acme / Tools" with ID 7 gives "repo-Acme / Tools-7", and renaming the project
  // or its namespace changes the id.
  core::Document doc = CreateDocumentWithHierarchy(
      "repository", "repository", project.NameWithNamespace, project.WebURL, 0,
      BuildGitRepositoryCategories(project.Namespace.Name, project.Name), datasource,
      lang::Sprintf("repo-%s-%d", project.NameWithNamespace, project.ID));
  doc.Summary = project.Description;
  doc.Tags = project.Topics;
  doc.Cover = project.AvatarURL;
  doc.Owner = UserOf(project.Owner);
  doc.Created = project.CreatedAt;
  doc.Updated = project.UpdatedAt;
  // ForkedFromProject is tested only for being null; any parent in the answer makes "fork" true,
  // whatever it contains.
  doc.Metadata = {{"project_id", lang::Value(project.ID)},
                  {"name_with_namespace", lang::Value(project.NameWithNamespace)},
                  {"path_with_namespace", lang::Value(project.PathWithNamespace)},
                  {"visibility", lang::Value(project.Visibility)},
                  {"fork", lang::Value(!project.ForkedFromProject.IsNull())},
                  {"merge_method", lang::Value(project.MergeMethod)},
                  {"star_count", lang::Value(project.StarCount)},
                  {"forks_count", lang::Value(project.ForksCount)}};
  // A project without a default branch, such as one with an empty repository, gets no such key
  // instead of an empty value.
  if (!project.DefaultBranch.empty()) doc.Metadata["default_branch"] = lang::Value(project.DefaultBranch);
  doc.Payload = {{"ssh_url_to_repo", lang::Value(project.SSHURLToRepo)},
                 {"http_url_to_repo", lang::Value(project.HTTPURLToRepo)},
                 {"readme_url", lang::Value(project.ReadmeURL)},
                 {"links", LinksValue(project.Links)}};
  return doc;
}

core::Document transformItemToDocument(const Item& item, ItemKind kind, const std::vector<Note>& notes,
                                       const Project& project, const core::DataSource& datasource) {
  // The key ends up as item type, category and id prefix, so changing it would move the documents
  // and give them new ids.
  const std::string_view key = kind == ItemKind::kIssue ? git::kIssue : git::kMergeRequest;
  git::ItemFields fields;
  fields.Key = std::string(key);
  fields.Title = item.Title;
  fields.URL = item.WebURL;
  fields.Content = git::ItemContent(item.Description, notes);
  // GitLab sends labels as plain strings here, so they serve as tags directly, without the
  // LabelNames step that GitHub's label objects need.
  fields.Tags = item.Labels;
  fields.Owner = UserOf(item.Author);
  fields.Created = item.CreatedAt;
  fields.Updated = item.UpdatedAt;
  // State is taken as it comes, because GitLab itself reports "merged" for merge requests.
  fields.Metadata = {{"project_id", lang::Value(project.ID)},  {"id", lang::Value(item.ID)},
                     {"iid", lang::Value(item.IID)},           {"state", lang::Value(item.State)},
                     {"upvotes", lang::Value(item.Upvotes)}, {"downvotes", lang::Value(item.Downvotes)}};
  return git::ItemDocument(std::move(fields), ItemCategories(project, key), datasource,
                           lang::Sprintf("%s-%d-%d", key, project.ID, item.ID));
}

core::Document transformWikiToDocument(const WikiPage& page, const Project& project, const std::string& apiBase,
                                       const core::DataSource& datasource) {
  // Wiki pages are decoded without a numeric id, so the slug takes its place: project 7 and slug
  // "home" give "wiki-7-home", and a page whose slug changes gets a new id. The size counts bytes,
  // so an "é" in UTF-8 adds two. WikiPage has no author or times, hence no owner or dates.
  core::Document doc = CreateDocumentWithHierarchy(
      "wiki", "wiki", page.Title, BuildWikiURL(apiBase, project.PathWithNamespace, page.Slug),
      static_cast<int64_t>(page.Content.size()), ItemCategories(project, git::kWiki), datasource,
      lang::Sprintf("wiki-%d-%s", project.ID, page.Slug));
  doc.Content = page.Content;
  doc.Subcategory = page.Slug;
  doc.Metadata = {{"project_id", lang::Value(project.ID)},
                  {"encoding", lang::Value(page.Encoding)},
                  {"format", lang::Value(page.Format)},
                  {"slug", lang::Value(page.Slug)}};
  return doc;
}

core::Document transformSnippetToDocument(const Snippet& snippet, const Project& project,
                                          const core::DataSource& datasource) {
  // Size and content both come from the description, so a snippet described as "abc" has size 3
  // and one without a description has size 0.
  core::Document doc = CreateDocumentWithHierarchy(
      "snippet", "snippet", snippet.Title, snippet.WebURL, static_cast<int64_t>(snippet.Description.size()),
      ItemCategories(project, git::kSnippet), datasource, lang::Sprintf("snippet-%d-%d", project.ID, snippet.ID));
  doc.Content = snippet.Description;
  // The author is not optional on a snippet, so an owner is set here even when its names are
  // empty, unlike the result of UserOf.
  doc.Owner = core::UserInfo{"", snippet.Author.Name, snippet.Author.Username};
  doc.Created = snippet.CreatedAt;
  doc.Updated = snippet.UpdatedAt;
  doc.Metadata = {{"project_id", lang::Value(snippet.ProjectID)}};
  // The files appear as path and address only. A snippet without files yields an empty list, and
  // the payload keeps its "files" key.
  lang::List files;
  for (const SnippetFile& f : snippet.Files) {
    files.emplace_back(lang::Map{{"path", lang::Value(f.Path)}, {"raw_url", lang::Value(f.RawURL)}});
  }
  doc.Payload = {{"file_name", lang::Value(snippet.FileName)},
                 {"visibility", lang::Value(snippet.Visibility)},
                 {"raw_url", lang::Value(snippet.RawURL)},
                 {"files", lang::Value(std::move(files))},
                 {"repository_storage", lang::Value(snippet.RepositoryStorage)}};
  return doc;
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  MustParseConfig(datasource, &cfg);
  // Comes before the client is built, so settings refused here cause no request.
  if (lang::error err = git::CheckSettings(kName, git::SettingsText(cfg), cfg.Token.Get(), cfg.Owner, datasource)) {
    return err;
  }
  // Can fail, unlike its GitHub counterpart, because the server address is part of the settings
  // and has to be a usable URL.
  lang::Result<rest::Client> client = NewGitLabClient(cfg.Token.Get(), cfg.BaseURL, cfg.HTTPClient);
  if (!client) {
    return errors::Errorf("failed to create gitlab client for datasource [%s]: %v", datasource.Name, client.error());
  }
  // The client is moved into the Crawl and must not be used here afterwards; cfg is only referred
  // to and has to stay in place until processProjects returns.
  Crawl crawl(this, ctx, connector, datasource, cfg, std::move(*client));
  if (lang::error err = crawl.processProjects()) return err;
  LOG_INFOF("[%s connector] finished fetching datasource [%s]", kName, datasource.Name);
  return nullptr;
}

// Owner, token and server come from the datasource on each Fetch, so one plugin object can serve
// datasources on different servers. Init gets a plain pointer to the plugin, which leaves
// ownership with the shared_ptr alone.
lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::gitlab
