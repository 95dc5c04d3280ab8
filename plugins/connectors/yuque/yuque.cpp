/*
 * Crawls a Yuque account over its web API and emits books, docs, users and groups as connector
 * documents. Fetch parses the datasource's settings and hands them to a Crawl object that lives
 * for that one run. The run first asks for the account behind the token, because its login goes
 * into later paths and links, then walks the members, and then the books with the docs inside
 * each. Lists are read page by page, and each listed book and visible doc is requested again for
 * its detail. A request error ends the run, while a shutdown stops the paging without an error.
 */
#include "plugins/connectors/yuque/yuque.h"

#include <algorithm>
#include <set>

#include "core/connector_document.h"
#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"

namespace plugins::connectors::yuque {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace httpclient = framework::core::api::httpclient;

DESCRIBE_RECORD(YuqueConfig, NO_BASES, (Token, R"(config:"token" json:"token")"),
                (IncludePrivateBook, R"(config:"include_private_book" json:"include_private_book")"),
                (IncludePrivateDoc, R"(config:"include_private_doc" json:"include_private_doc")"),
                (IndexingBooks, R"(config:"indexing_books" json:"indexing_books")"),
                (SkipIndexingBookToc, R"(config:"skip_indexing_book_toc" json:"skip_indexing_book_toc")"),
                (IndexingDocs, R"(config:"indexing_docs" json:"indexing_docs")"),
                (IndexingUsers, R"(config:"indexing_users" json:"indexing_users")"),
                (IndexingGroups, R"(config:"indexing_groups" json:"indexing_groups")"));
// The json names must match the API's answers, because get decodes into these records by name.
DESCRIBE_RECORD(Group, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Login, R"(json:"login")"),
                (Name, R"(json:"name")"), (AvatarURL, R"(json:"avatar_url")"), (BooksCount, R"(json:"books_count")"),
                (PublicBooksCount, R"(json:"public_books_count")"), (MembersCount, R"(json:"members_count")"),
                (FollowersCount, R"(json:"followers_count")"), (FollowingCount, R"(json:"following_count")"),
                (Public, R"(json:"public")"), (Description, R"(json:"description")"),
                (CreatedAt, R"(json:"created_at")"), (UpdatedAt, R"(json:"updated_at")"));
DESCRIBE_RECORD(GroupUser, NO_BASES, (ID, R"(json:"id")"), (GroupID, R"(json:"group_id")"),
                (UserID, R"(json:"user_id")"), (Role, R"(json:"role")"), (Group, R"(json:"group")"),
                (User, R"(json:"user")"));
DESCRIBE_RECORD(Book, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Slug, R"(json:"slug")"),
                (Name, R"(json:"name")"), (UserID, R"(json:"user_id")"), (Description, R"(json:"description")"),
                (CreatorID, R"(json:"creator_id")"), (Public, R"(json:"public")"),
                (ItemsCount, R"(json:"items_count")"), (LikesCount, R"(json:"likes_count")"),
                (WatchesCount, R"(json:"watches_count")"), (CreatedAt, R"(json:"created_at")"),
                (UpdatedAt, R"(json:"updated_at")"), (User, R"(json:"user")"), (Namespace, R"(json:"namespace")"),
                (TocYml, R"(json:"toc_yml")"));
DESCRIBE_RECORD(BookToc, NO_BASES, (UUID, R"(json:"uuid")"), (Type, R"(json:"type")"), (Title, R"(json:"title")"),
                (URL, R"(json:"url")"), (Slug, R"(json:"slug")"), (Level, R"(json:"level")"),
                (ParentUUID, R"(json:"parent_uuid")"));
DESCRIBE_RECORD(Document, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Slug, R"(json:"slug")"),
                (Title, R"(json:"title")"), (Description, R"(json:"description")"), (Cover, R"(json:"cover")"),
                (UserID, R"(json:"user_id")"), (BookID, R"(json:"book_id")"),
                (LastEditorID, R"(json:"last_editor_id")"), (Format, R"(json:"format")"), (Body, R"(json:"body")"),
                (Public, R"(json:"public")"), (Status, R"(json:"status")"), (LikesCount, R"(json:"likes_count")"),
                (ReadCount, R"(json:"read_count")"), (CommentsCount, R"(json:"comments_count")"),
                (WordCount, R"(json:"word_count")"), (CreatedAt, R"(json:"created_at")"),
                (UpdatedAt, R"(json:"updated_at")"), (User, R"(json:"user")"));

namespace {

// Together with docsMeta this reads the total from {"meta": {"total": 250}}, which stands beside
// `data` and so is not part of what get decodes.
struct metaTotal {
  int64_t Total = 0;
};
DECLARE_RECORD(metaTotal);
DESCRIBE_RECORD(metaTotal, NO_BASES, (Total, R"(json:"total")"));

struct docsMeta {
  metaTotal Meta;
};
DECLARE_RECORD(docsMeta);
DESCRIBE_RECORD(docsMeta, NO_BASES, (Meta, R"(json:"meta")"));

const lang::Value* Member(const lang::Value& v, std::string_view key) { return v.IsMapLike() ? v.Find(key) : nullptr; }

// The `data` member of an answer, and its raw form for pass-through fields.
struct Answer {
  // The whole response text, stored before parsing: collect quotes it in an error and collectDocs
  // reads the total from it.
  std::string Body;
  lang::Value Data;
};

// The kind is part of the digest input so that equal numbers do not collide: book 7 and doc 7 of
// datasource ds hash "ds-yuque-book-7" and "ds-yuque-doc-7". The same input gives the same ID on
// each run.
std::string Hash(const core::DataSource& ds, std::string_view kind, int64_t id) {
  return framework::core::util::cert::MD5digest(lang::Sprintf("%v-%v-%v", ds.ID, kind, id));
}

// A missing key, or data that is not map-like, gives a default Value and not an error.
lang::Value Raw(const lang::Value& data, std::string_view key) {
  const lang::Value* v = Member(data, key);
  return v ? *v : lang::Value();
}

// One run over one datasource.
class Crawl {
 public:
  // Keeps references to the connector, datasource and settings, so it must not outlive the Fetch
  // call that made it. The token is put into a request header here; an empty one is not sent,
  // because collect returns before its first request.
  Crawl(Plugin* plugin, pipeline::Context* ctx, const core::Connector& connector, const core::DataSource& datasource,
        const YuqueConfig& cfg)
      : plugin_(plugin),
        ctx_(ctx),
        rctx_(ctx->CancelContext()),
        connector_(connector),
        datasource_(datasource),
        cfg_(cfg),
        api_(httpclient::GetHttpClient(std::string(kName)), std::string(kAPIURL),
             {{"X-Auth-Token", cfg.Token.Get()}}) {}

  // The order matters: the account answer sets login_, which the member and book steps put into
  // their paths and links. The first error ends the run, so a failure among the members means that
  // no books are read, while documents already collected are not taken back.
  lang::error collect() {
    if (cfg_.Token.Get().empty()) return errors::New("invalid yuque token");
    Answer answer;
    Group account;
    if (lang::error err = get("/api/v2/user", {}, answer, account)) return err;
    // An empty answer or a null `data` leaves the record at its defaults and shows up here as a
    // missing login. The body goes into the message because get reported no error.
    if (account.Login.empty()) return errors::New("invalid group:" + answer.Body);
    login_ = account.Login;
    LOG_INFOF("start collecting for %v", login_);
    // A "User" account skips the member step whatever the settings say.
    if (account.Type != "User" && (cfg_.IndexingUsers || cfg_.IndexingGroups)) {
      if (lang::error err = collectUsers()) return err;
    }
    // Books are walked even when only docs are wanted, since docs are reached through their book.
    if (cfg_.IndexingBooks || cfg_.IndexingDocs) {
      if (lang::error err = collectBooks()) return err;
    }
    LOG_INFOF("finished collecting for %v", login_);
    return nullptr;
  }

 private:
  // GET of a path below the API with the token; decodes `data` into `out`.
  template <class T>
  lang::error get(const std::string& path, const rest::Query& query, Answer& answer, T& out) {
    lang::Result<rest::Response> res = api_.Get(rctx_, path, query);
    if (!res) {
      // A failure with an HTTP status is reported as URL, status and message joined by commas. One
      // without a status, marked by 0, is passed on unchanged.
      if (const int status = rest::StatusOf(res.error()); status != 0) {
        return errors::Errorf("%v,%v,%v", api_.BaseURL() + path, status, res.error().Error());
      }
      return res.error();
    }
    answer.Body = res->Body;
    if (res->Body.empty()) return nullptr;  // an empty answer is an empty record
    lang::Result<lang::Value> parsed = lang::json::Parse(res->Body);
    if (!parsed) return parsed.error();
    answer.Data = Raw(*parsed, "data");
    // Leaves `out` as the caller made it: a list stays empty, which ends its paging loop.
    if (answer.Data.IsNull()) return nullptr;
    std::string data;
    // The member is written back to JSON text for the decoding into a record, while answer.Data
    // keeps the parsed form for fields copied through Raw.
    if (lang::error err = lang::json::Write(data, answer.Data)) return err;
    return lang::json::Decode(data, out);
  }

  void emit(core::Document doc) {
    doc.Cleanup();
    plugin_->Collect(ctx_, connector_, datasource_, std::move(doc));
  }

  core::Document base(std::string title, std::string type) const {
    core::Document doc = core::NewConnectorDocument(datasource_);
    doc.Title = std::move(title);
    doc.Type = std::move(type);
    return doc;
  }

  static std::optional<core::UserInfo> Owner(const std::optional<User>& user) {
    if (!user) return std::nullopt;
    return core::UserInfo{user->AvatarURL, user->Name, user->Login};
  }

  // Offsets run 0, kPageSize, twice kPageSize and so on. A page shorter than kPageSize is the
  // last; if the count is an exact multiple, one more request returns an empty page and ends the
  // loop.
  lang::error collectBooks() {
    for (int offset = 0;; offset += kPageSize) {
      if (global::ShuttingDown()) return nullptr;
      Answer answer;
      std::vector<Book> books;
      if (lang::error err = get(lang::Sprintf("/api/v2/groups/%s/repos", rest::EscapeSegment(login_)),
                                {{"offset", std::to_string(offset)}, {"limit", std::to_string(kPageSize)}}, answer,
                                books)) {
        return err;
      }
      LOG_INFOF("fetched %v books for %v, offset: %v", books.size(), login_, offset);
      for (const Book& book : books) {
        if (lang::error err = collectBook(book)) return err;
      }
      if (static_cast<int>(books.size()) < kPageSize || global::ShuttingDown()) return nullptr;
    }
  }

  // Uses the listing only for its ID and reads the rest from the detail answer. The label table is
  // built before anything is emitted, because the book and its docs both look up categories in it.
  // With SkipIndexingBookToc it stays empty and the extra request is saved.
  lang::error collectBook(const Book& listed) {
    Answer answer;
    BookDetail book;
    if (lang::error err = get(lang::Sprintf("/api/v2/repos/%v", listed.ID), {}, answer, book)) return err;
    LabelTable labels;
    if (!cfg_.SkipIndexingBookToc) {
      Answer tocAnswer;
      std::vector<BookToc> toc;
      if (lang::error err = get(lang::Sprintf("/api/v2/repos/%v/toc", book.ID), {}, tocAnswer, toc)) return err;
      labels = BuildLabelTable(book, toc);
    }
    // This filter covers only the book's own document; its docs are judged one by one in Visible.
    if (cfg_.IndexingBooks && (book.Public >= 1 || cfg_.IncludePrivateBook)) {
      emitBook(book, answer.Data, labels);
    } else {
      LOG_INFO("skip book:", book.Name, ",", book.Public);
    }
    if (cfg_.IndexingDocs) {
      LOG_DEBUGF("collecting docs in book: %v, toc: %v", book.Slug, labels.size());
      return collectDocs(book, labels);
    }
    return nullptr;
  }

  void emitBook(const BookDetail& book, const lang::Value& raw, const LabelTable& labels) {
    core::Document doc = base(book.Name, book.Type);
    doc.Summary = book.Description;
    doc.Size = book.ItemsCount;
    doc.URL = lang::Sprintf("%s/%s/%s", kWebURL, login_, book.Slug);
    doc.Icon = getIconKey(book.Type);
    doc.Owner = Owner(book.User);
    if (!cfg_.SkipIndexingBookToc) {
      if (auto it = labels.find(book.Slug); it != labels.end()) {
        doc.RichCategories = it->second;
      } else {
        LOG_DEBUG("missing toc info:", book.Slug, book.Name);
      }
    }
    doc.Metadata = {{"public", lang::Value(book.Public)},
                    {"slug", lang::Value(book.Slug)},
                    {"creator_id", lang::Value(book.CreatorID)},
                    {"user_id", lang::Value(book.UserID)},
                    {"items_count", lang::Value(book.ItemsCount)},
                    {"likes_count", lang::Value(book.LikesCount)},
                    {"watches_count", lang::Value(book.WatchesCount)},
                    {"namespace", lang::Value(book.Namespace)}};
    // The user is passed on as the API sent it, including members for which the decoded record has
    // no field.
    doc.Payload = {{"user", Raw(raw, "user")}, {"toc_yml", lang::Value(book.TocYml)}};
    doc.ID = Hash(datasource_, "yuque-book", book.ID);
    doc.Created = book.CreatedAt;
    doc.Updated = book.UpdatedAt;
    LOG_DEBUGF("indexing book: %v, %v, %v, %v", book.ID, book.Slug, book.Namespace, book.Name);
    emit(std::move(doc));
  }

  // Applied to the list row and again to the detail. A doc with Public 0 passes only if
  // IncludePrivateDoc is set.
  bool Visible(const Document& doc) const { return cfg_.IndexingDocs && (doc.Public >= 1 || cfg_.IncludePrivateDoc); }

  lang::error collectDocs(const BookDetail& book, const LabelTable& labels) {
    for (int offset = 0;; offset += kPageSize) {
      if (global::ShuttingDown()) return nullptr;
      Answer answer;
      std::vector<Document> docs;
      if (lang::error err = get(lang::Sprintf("/api/v2/repos/%v/docs", book.ID),
                                {{"offset", std::to_string(offset)},
                                 {"limit", std::to_string(kPageSize)},
                                 {"optional_properties", "tags,hits,latest_version_id"}},
                                answer, docs)) {
        return err;
      }
      docsMeta meta;
      if (!answer.Body.empty()) (void)lang::json::Decode(answer.Body, meta);
      LOG_INFOF("fetched %v docs for %v, book: %v, offset: %v, total: %v", docs.size(), login_, book.Slug, offset,
                meta.Meta.Total);
      for (const Document& d : docs) {
        // Tested for each doc and not just for each page, because a visible doc costs another
        // request.
        if (global::ShuttingDown()) return nullptr;
        if (!Visible(d)) {
          LOG_DEBUG("skip doc:", d.Title, ",", d.Public);
          continue;
        }
        if (lang::error err = collectDocDetails(book, d, labels)) return err;
      }
      // A short page, an offset already beyond the total, or a shutdown ends the walk. With a
      // total of exactly two pages, offsets 0 and kPageSize bring full pages and the third, empty
      // one ends it.
      if (static_cast<int>(docs.size()) < kPageSize || meta.Meta.Total < offset || global::ShuttingDown()) {
        return nullptr;
      }
    }
  }

  lang::error collectDocDetails(const BookDetail& book, const Document& listed, const LabelTable& labels) {
    Answer answer;
    DocumentDetail d;
    if (lang::error err = get(lang::Sprintf("/api/v2/repos/%v/docs/%v", book.ID, listed.ID), {}, answer, d)) {
      return err;
    }
    // The detail decides: a doc that was visible in the list but is not in this answer, say
    // because it was made private in between, is dropped without an error.
    if (!Visible(d)) return nullptr;
    core::Document doc = base(d.Title, d.Type);
    doc.Summary = d.Description;
    doc.Cover = d.Cover;
    doc.Thumbnail = d.Cover;
    doc.Content = d.Body;
    doc.Size = d.WordCount;
    doc.URL = lang::Sprintf("%s/go/doc/%v", kWebURL, d.ID);
    doc.Icon = getIconKey(d.Type);
    doc.Owner = Owner(d.User);
    if (!cfg_.SkipIndexingBookToc) {
      if (auto it = labels.find(d.Slug); it != labels.end()) {
        doc.RichCategories = it->second;
      } else {
        LOG_DEBUG("missing toc info:", d.Title, d.Slug, doc.URL);
      }
    }
    const lang::Value& raw = answer.Data;
    doc.Metadata = {{"public", lang::Value(d.Public)},
                    {"slug", lang::Value(d.Slug)},
                    {"user_id", lang::Value(d.UserID)},
                    {"book_id", lang::Value(d.BookID)},
                    {"last_editor_id", lang::Value(d.LastEditorID)},
                    {"format", lang::Value(d.Format)},
                    {"status", lang::Value(d.Status)},
                    {"likes_count", lang::Value(d.LikesCount)},
                    {"read_count", lang::Value(d.ReadCount)},
                    {"comments_count", lang::Value(d.CommentsCount)},
                    {"word_count", lang::Value(d.WordCount)},
                    {"user", Raw(raw, "user")},
                    {"creator", Raw(raw, "creator")},
                    {"book", Raw(raw, "book")},
                    {"tags", Raw(raw, "tags")}};
    // Content holds only `body`; these other forms travel as raw values. Each key is set here even
    // if the answer lacks it, then with a default Value.
    for (const char* key : {"body_draft", "body_html", "body_sheet", "body_lake", "body_table"}) {
      doc.Payload[key] = Raw(raw, key);
    }
    doc.ID = Hash(datasource_, "yuque-doc", d.ID);
    doc.Created = d.CreatedAt;
    doc.Updated = d.UpdatedAt;
    LOG_DEBUGF("indexing doc: %v, %v, %v, %v", d.ID, d.Slug, d.Title, d.WordCount);
    emit(std::move(doc));
    return nullptr;
  }

  // A member's page on the account's own host.
  std::string MemberLink(const std::string& who) const {
    const std::string web(kWebURL);
    // Finds the start of the host, where the login and a dot are inserted. kWebURL must contain
    // "://", since a failed find would wrap npos + 3 around to 2 and put the login in the wrong
    // place.
    const size_t host = web.find("://") + 3;
    return web.substr(0, host) + login_ + "." + web.substr(host) + "/" + who;
  }

  // Serves both member kinds, since users and groups arrive in the same record. The `user` flag
  // picks the link (login or number), the counts in the metadata and the kind in the hash, which
  // keeps user 7 and group 7 apart.
  core::Document memberDocument(const Group& g, bool user) const {
    core::Document doc = base(g.Name, g.Type);
    doc.Summary = g.Description;
    doc.URL = MemberLink(user ? g.Login : std::to_string(g.ID));
    doc.Icon = g.AvatarURL;
    doc.Thumbnail = g.AvatarURL;
    doc.Created = g.CreatedAt;
    doc.Updated = g.UpdatedAt;
    doc.Metadata = {{"user_id", lang::Value(g.ID)},
                    {"user_login", lang::Value(g.Login)},
                    {"public", lang::Value(g.Public)},
                    {"books_count", lang::Value(g.BooksCount)},
                    {"public_books_count", lang::Value(g.PublicBooksCount)}};
    if (user) {
      doc.Metadata["follower_count"] = lang::Value(g.FollowersCount);
      doc.Metadata["following_count"] = lang::Value(g.FollowingCount);
    } else {
      doc.Metadata["member_count"] = lang::Value(g.MembersCount);
    }
    doc.ID = Hash(datasource_, user ? "yuque-user" : "yuque-group", g.ID);
    return doc;
  }

  lang::error collectUsers() {
    for (int offset = 0;; offset += kPageSize) {
      if (global::ShuttingDown()) return nullptr;
      Answer answer;
      std::vector<GroupUser> members;
      // The page size is sent so that a full page means there may be more.
      if (lang::error err = get(lang::Sprintf("/api/v2/groups/%s/users", rest::EscapeSegment(login_)),
                                {{"offset", std::to_string(offset)}, {"limit", std::to_string(kPageSize)}}, answer,
                                members)) {
        return err;
      }
      LOG_INFOF("fetched %v users for %v, offset: %v", members.size(), login_, offset);
      for (const GroupUser& m : members) {
        std::optional<core::Document> doc;
        // A row with both records is taken as a user while IndexingUsers is on and can become a
        // group only when it is off. A row of an unwanted kind leaves doc empty and is passed
        // over, as is one without a name.
        if (m.User && cfg_.IndexingUsers) {
          doc = memberDocument(*m.User, true);
        } else if (m.Group && cfg_.IndexingGroups) {
          doc = memberDocument(*m.Group, false);
        }
        if (!doc || doc->Title.empty()) continue;
        LOG_DEBUGF("indexing user: %v, %v, %v", doc->ID, doc->Metadata["user_login"], doc->Title);
        plugin_->Collect(ctx_, connector_, datasource_, std::move(*doc));
      }
      if (static_cast<int>(members.size()) < kPageSize || global::ShuttingDown()) return nullptr;
    }
  }

  Plugin* plugin_;
  pipeline::Context* ctx_;
  lang::Context rctx_;
  const core::Connector& connector_;
  const core::DataSource& datasource_;
  const YuqueConfig& cfg_;
  rest::Client api_;
  std::string login_;
};

}  // namespace

// Maps the slug of each DOC entry to its path of labels: the book, the parents from the outside
// in, then the entry itself. Doc C at level 2 under B at level 1 under A at level 0 is climbed as
// C, B, A and sorted to A, B, C, which gives book, A, B, C. Entries of other types get no key but
// can appear as parents. If two DOC entries share a slug, the later one wins.
LabelTable BuildLabelTable(const Book& book, const std::vector<BookToc>& toc) {
  std::map<std::string, const BookToc*> byUUID;
  // A repeated UUID keeps its first entry. The pointers refer into toc, which must stay unchanged
  // while the map is in use.
  for (const BookToc& e : toc) byUUID.emplace(e.UUID, &e);
  LabelTable table;
  for (const BookToc& entry : toc) {
    if (entry.Type != "DOC") continue;
    struct FolderInfo {
      core::RichLabel Label;
      int64_t Level = 0;
    };
    std::vector<FolderInfo> chain;
    std::set<std::string> visited;
    // Climbs from the entry through its parents. The visited set breaks cycles: with A under B and
    // B under A the walk ends after two entries. An empty or unknown parent also ends it, so a
    // broken link gives a shorter path.
    for (const BookToc* e = &entry; e && visited.insert(e->UUID).second;) {
      chain.push_back({core::RichLabel{e->Title, e->Slug, "folder"}, e->Level});
      if (e->ParentUUID.empty()) break;
      auto parent = byUUID.find(e->ParentUUID);
      e = parent == byUUID.end() ? nullptr : parent->second;
    }
    // The order comes from Level and not from the climb; entries of equal level keep the climbing
    // order, child before parent.
    std::stable_sort(chain.begin(), chain.end(),
                     [](const FolderInfo& a, const FolderInfo& b) { return a.Level < b.Level; });
    std::vector<core::RichLabel> labels{core::RichLabel{book.Name, book.Slug, "folder"}};
    for (FolderInfo& f : chain) labels.push_back(std::move(f.Label));
    table[entry.Slug] = std::move(labels);
  }
  return table;
}

// Trims and lower-cases the type: for " Book " b is 1 and e is 4, so four characters are kept and
// the key is "book". A blank type returns early, as there is nothing to measure.
std::string getIconKey(std::string_view type) {
  const size_t b = type.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const size_t e = type.find_last_not_of(" \t\r\n\f\v");
  return lang::ToLowerASCII(type.substr(b, e - b + 1));
}

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  // Filled from the datasource on each call, separately from the plugin's own Settings. Declared
  // before crawl, so it outlives the reference that crawl keeps.
  YuqueConfig cfg;
  MustParseConfig(datasource, &cfg);
  LOG_DEBUGF("handle yuque's datasource: %v", cfg);
  Crawl crawl(this, ctx, connector, datasource, cfg);
  return crawl.collect();
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  // A configuration that does not unpack is returned as an error before Init runs, and the plugin
  // is released with its shared pointer.
  if (lang::error err = cfg.Unpack(&plugin->Settings)) {
    return lang::Fail(errors::Errorf("failed to unpack the configuration of processor %v, error: %s", kName, err));
  }
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::yuque
