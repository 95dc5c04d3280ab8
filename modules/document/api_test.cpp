/*
 * These tests drive the document handler's methods directly, with no router or web server in
 * between. The fixture rebuilds the process-wide state (object store, caches, environment,
 * key-value store, configuration) for each test, because the handler reaches it through global
 * registries. A test first seeds records as encoded JSON in the in-memory store, then runs one
 * handler method through Call and checks the recorded status, headers, body or panic text. Tests
 * of writes also read the stored record back. Marks and providers that a test registers itself are
 * undone inside that test.
 */
#include "modules/document/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/assistant.h"
#include "core/datasource.h"
#include "core/users_test_support.h"
#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "modules/common/app_config.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/common/lookups.h"
#include "modules/connector/connector_lookup.h"
#include "modules/document/raw_content.h"
#include "modules/document/suggest.h"

namespace modules::document {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace security = framework::core::security;
namespace testing_util = framework::core::util::testing;

// What one handler call left behind. An empty panic means that the method returned normally;
// otherwise it holds the text of the lang::Panic that ended the call.
struct Reply {
  int code = 0;
  std::string body;
  httpserver::Header header;
  std::string panic;
};

// Shared setup for the tests. "A" is both the signed-in user and the default owner of seeded
// records, so a test has to name another owner to leave that case.
class DocumentAPITest : public ::testing::Test {
 protected:
  // The registries outlive a single test, so they are emptied before the new backend is registered
  // under them; entries of an earlier test would otherwise still be found.
  DocumentAPITest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    modules::common::SharedCache().Clear();
    modules::connector::internal::ClearConnectorCacheForTest();
    // Settings with an endpoint, so links are absolute.
    auto e = env::NewEnv("ruvo", "", "0.11.0", "2258", "", "", "", "");
    auto sys = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    // The same system settings object goes to the environment here and to the loaded configuration
    // below, so both describe one system.
    e->SetSystemConfig(sys);
    global::RegisterEnv(e);
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    auto tree = config::NewConfigWithYAML("ruvo:\n  server:\n    endpoint: http://ruvo.test\n", "ruvo.yml");
    env::internal::SetLoadedConfig(*tree, *sys);
    // Reset after the new tree is loaded, so that the app settings are taken from this endpoint
    // and not from an earlier tree.
    modules::common::internal::ResetAppConfigForTest();
    // The session starts without roles. A test that needs an administrator's session sets Roles
    // before Call, which hands over this same shared object.
    user_ = std::make_shared<security::UserSessionInfo>();
    user_->Provider = "native";
    user_->Login = "A";
    user_->UserID = "A";
  }
  // Puts the global state back to empty, so that a later test in the same process sees neither
  // this endpoint nor these records.
  ~DocumentAPITest() override {
    modules::common::internal::ResetAppConfigForTest();
    kv::internal::ResetForTest();
    env::internal::SetLoadedConfig(config::Config(), config::SystemConfig{});
    modules::common::SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }

  using Method = void (APIHandler::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&) const;
  // Runs one handler method on a built request. No router parses the target, so path parameters
  // such as doc_id must be passed in ps as well as written in the target.
  Reply Call(Method m, std::string_view method, std::string_view target, router::Params ps = {},
             std::string_view body = {}, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    for (const auto& [name, value] : headers) r.Header.Set(name, value);
    // The handler takes its user from the request context, so the session has to be attached
    // before the method runs.
    r = r.WithContext(security::AddUserToContext(r.Context(), user_));
    httpserver::ResponseRecorder w;
    Reply out;
    try {
      (handler_.*m)(w, r, ps);
    } catch (const lang::Panic& p) {
      // Some failures leave a handler as a panic and not as a reply. Keeping the text lets a test
      // check it; another exception type would pass through and fail the test.
      out.panic = p.Text();
    }
    out.code = w.Code;
    out.body = w.Body;
    out.header = w.Header();
    return out;
  }
  // Stores a datasource straight in the backend, without going through a handler. The name is
  // derived from the id ("mine" becomes "name-mine"), which lets the create test tell a stored
  // name from one sent by the caller.
  void PutDatasource(const std::string& id, const std::string& connector, lang::Value config, bool enabled = true,
                     const std::string& owner = "A") {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = "name-" + id;
    ds.Enabled = enabled;
    ds.Connector.ConnectorID = connector;
    ds.Connector.Config = std::move(config);
    ds.SetOwnerID(owner);
    backend_->Put("datasource", id, *lang::json::Encode(ds));
  }
  // Stores a document owned by "A". The title is "t " plus the id, so "d1" is titled "t d1": the
  // search test finds it by "t" and sees the space escaped in its link.
  void PutDoc(const std::string& id, const std::string& ds, const std::string& url, bool raw,
              const std::string& parentPath = "") {
    core::Document doc;
    doc.ID = id;
    doc.Title = "t " + id;
    doc.Source.ID = ds;
    doc.URL = url;
    // The flag decides how raw content is answered: with it the handler delivers the bytes itself,
    // without it the browser is redirected to the URL. It is left out, not set to false, when raw
    // is false.
    if (raw) doc.Metadata["url_is_raw_content"] = lang::Value(true);
    doc.SetOwnerID("A");
    // An empty parentPath leaves the system value unset, which differs from the root folder "/".
    if (!parentPath.empty()) doc.SetSystemValue("parent_path", lang::Value(parentPath));
    backend_->Put("document", id, *lang::json::Encode(doc));
  }
  // Builds the local_fs connector configuration: a map whose "paths" entry lists the folders that
  // may be served.
  static lang::Value LocalFolders(const std::vector<std::string>& paths) {
    lang::List list;
    for (const std::string& p : paths) list.push_back(lang::Value(p));
    return lang::Value(lang::Map{{"paths", lang::Value(list)}});
  }

  // Shared with the ORM registry, so records put here are the ones the handler reads, and its
  // writes can be inspected through Stored.
  std::shared_ptr<orm::testing::MemoryORM> backend_;
  security::UserPtr user_;
  // A new handler for each test. The after-setup callback does not run here, so its two metadata
  // maps stay null unless the test fills them.
  APIHandler handler_;
};

// Covers the whole raw content path for local files: the folder check, the owner check, partial
// and conditional requests, and the redirect for documents that are not raw.
TEST_F(DocumentAPITest, LocalRawContentIsServedOnlyInsideTheDatasourceFolders) {
  testing_util::TempDir dir;
  std::filesystem::create_directories(dir.Path("docs"));
  testing_util::WriteFile(dir.Path("docs/a.txt"), "0123456789abcdef");
  testing_util::WriteFile(dir.Path("docs/blob"), "xyz");
  testing_util::WriteFile(dir.Path("secret.txt"), "secret");
  // The link's own path lies inside docs while its target lies outside, so comparing the path text
  // alone would let it through.
  std::filesystem::create_symlink(dir.Path("secret.txt"), dir.Path("docs/link.txt"));
  // Folders outside the allowed ones (none are set here) are read only for
  // an administrator's datasource: "A" is one, "B" is not.
  security::RegisterAuthenticationProvider(
      "fixed", std::make_shared<core::testing::FixedUsers>(core::testing::FixedUsers::Accounts{{"A", {"admin"}}, {"B", {}}}));
  // The fixture does not reset the security backends, so this guard does it when the test ends,
  // also on an early return.
  lang::Cleanup resetUsers([] { security::internal::ResetBackendsForTest(); });
  PutDatasource("local", "local_fs", LocalFolders({dir.Path("docs")}));
  PutDatasource("by-b", "local_fs", LocalFolders({dir.Path("docs")}), true, "B");
  PutDoc("inside", "local", dir.Path("docs/a.txt"), true);
  // Points at the same file as "inside" and through an equal folder list, so the differing answers
  // can only come from the datasource's owner.
  PutDoc("via-b", "by-b", dir.Path("docs/a.txt"), true);
  PutDoc("blob", "local", dir.Path("docs/blob"), true);
  // This path begins with the allowed folder as text but leaves it once ".." is resolved.
  PutDoc("dotdot", "local", dir.Path("docs/../secret.txt"), true);
  PutDoc("link", "local", dir.Path("docs/link.txt"), true);
  PutDoc("missing", "local", dir.Path("docs/none.txt"), true);
  PutDoc("page", "local", "https://example.com/p", false);
  // Marked raw but without a URL, so there is neither a file to read nor a place to redirect to;
  // the expected answer is 400.
  PutDoc("nourl", "local", "", true);
  PutDoc("script", "local", "javascript:alert(document.cookie)", false);
  PutDoc("data", "local", "data:text/html,<script>alert(1)</script>", false);
  // Two leading slashes make a browser keep the current scheme and go to another host, so this is
  // not a local path. It is stored as not raw to reach the redirect branch, as are the two above.
  PutDoc("relative", "local", "//evil.test/x", false);

  auto get = [&](const std::string& id, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string_view method = "GET") {
    return Call(&APIHandler::getDocRawContent, method, "/document/" + id + "/raw_content/x",
                {{"doc_id", id}, {"hint", "x"}}, {}, headers);
  };
  Reply whole = get("inside");
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body, "0123456789abcdef");
  EXPECT_EQ(whole.header.Get("Content-Disposition"), "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt");
  EXPECT_NE(whole.header.Get("Last-Modified"), "");

  // Range ends are inclusive: bytes 0-9 are ten bytes of the sixteen in the file, hence status 206
  // and "bytes 0-9/16".
  Reply part = get("inside", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "0123456789");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-9/16");

  // Sends back the time the first reply gave. The file has not changed since, so the reply is 304
  // and a client can keep its copy.
  Reply again = get("inside", {{"If-Modified-Since", std::string(whole.header.Get("Last-Modified"))}});
  EXPECT_EQ(again.code, 304);
  // HEAD has to announce the same length as GET, 16, while sending no body.
  Reply head = get("inside", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "16");

  // The file name has no extension to derive a type from, so the generic binary type is expected.
  EXPECT_EQ(get("blob").header.Get("Content-Type"), "application/octet-stream");
  // A path outside the folder, a link out of it, an absent file and a refused owner all give the
  // same 404 body, differing only in the id. The reply therefore does not tell the caller which of
  // them applied.
  for (const char* id : {"dotdot", "link", "missing", "via-b"}) {
    Reply r = get(id);
    EXPECT_EQ(r.code, 404) << id;
    EXPECT_EQ(r.body, std::string(R"({"_id":")") + id + R"(","found":false})") << id;
  }
  Reply redirect = get("page");
  EXPECT_EQ(redirect.code, 302);
  EXPECT_EQ(redirect.header.Get("Location"), "https://example.com/p");
  // A stored document without a URL is a bad request, while an id with no document is not found.
  EXPECT_EQ(get("nourl").code, 400);
  EXPECT_EQ(get("nothing").code, 404);
  // The Location header is checked too, since the refusal must not carry the target along.
  for (const char* id : {"script", "data", "relative"}) {
    Reply r = get(id);
    EXPECT_EQ(r.code, 400) << id << " is no web address to send the browser to";
    EXPECT_EQ(r.header.Get("Location"), "") << id;
  }
  // The sandbox policy keeps a file opened in the browser from running scripts or loading
  // resources, and nosniff holds the browser to the declared type.
  Reply shown = get("inside");
  EXPECT_EQ(shown.header.Get("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(shown.header.Get("X-Content-Type-Options"), "nosniff");
}

// Three failures beyond the local folder checks: a connector without raw content support is the
// caller's error (400), while a deleted datasource and an incomplete s3 configuration give 500.
TEST_F(DocumentAPITest, OtherConnectorsAndDeletedDatasourcesAreErrors) {
  PutDatasource("rss", "rss", lang::Value());
  PutDoc("r1", "rss", "http://x/y", true);
  Reply r = Call(&APIHandler::getDocRawContent, "GET", "/document/r1/raw_content/x", {{"doc_id", "r1"}});
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.body.find("unsupported connector: rss"), std::string::npos) << r.body;

  PutDatasource("gone", "local_fs", LocalFolders({"/tmp"}));
  PutDoc("g1", "gone", "/tmp/x", true);
  // The record stays in the backend and only the mark is set, so the error comes from the mark and
  // not from a failed lookup. The mark is lifted again below.
  modules::common::MarkDatasourceDeleted("gone");
  Reply deleted = Call(&APIHandler::getDocRawContent, "GET", "/document/g1/raw_content/x", {{"doc_id", "g1"}});
  EXPECT_EQ(deleted.code, 500);
  EXPECT_NE(deleted.body.find("datasource [gone] has been deleted"), std::string::npos) << deleted.body;
  modules::common::MarkDatasourceNotDeleted("gone");

  // Only the endpoint is given, so the configuration check fails on the missing fields.
  PutDatasource("s3bad", "s3", lang::Value(lang::Map{{"endpoint", lang::Value(std::string("h:1"))}}));
  PutDoc("s1", "s3bad", "http://h:1/b/k", true);
  Reply s3 = Call(&APIHandler::getDocRawContent, "GET", "/document/s1/raw_content/x", {{"doc_id", "s1"}});
  EXPECT_EQ(s3.code, 500);
  EXPECT_NE(s3.body.find("s3 config is invalid: missing required fields"), std::string::npos) << s3.body;
}

// PDF and the listed bitmap images may open inline. SVG and HTML can carry scripts, so they are
// sent as attachments, as are the video, zip and plain text cases.
TEST_F(DocumentAPITest, ContentDispositionKeepsTheNameSafeAndExact) {
  struct Case {
    std::string type, name, want;
  } cases[] = {
      {"application/pdf", "a.pdf", "inline; filename=\"a.pdf\"; filename*=UTF-8''a.pdf"},
      {"image/png", "p.png", "inline; filename=\"p.png\"; filename*=UTF-8''p.png"},
      {"image/webp", "w.webp", "inline; filename=\"w.webp\"; filename*=UTF-8''w.webp"},
      {"image/svg+xml", "s.svg", "attachment; filename=\"s.svg\"; filename*=UTF-8''s.svg"},
      {"text/html; charset=utf-8", "h.html", "attachment; filename=\"h.html\"; filename*=UTF-8''h.html"},
      {"video/mp4", "v.mp4", "attachment; filename=\"v.mp4\"; filename*=UTF-8''v.mp4"},
      {"application/zip", "x.zip", "attachment; filename=\"x.zip\"; filename*=UTF-8''x.zip"},
      {"text/plain", "a\"b\r\nc.txt", "attachment; filename=\"a_b__c.txt\"; filename*=UTF-8''a%22b%0D%0Ac.txt"},
      {"text/plain", "résumé.txt", "attachment; filename=\"r__sum__.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"},
  };
  // In the quoted name each quote, control or non-ASCII byte becomes one underscore: "é" is two
  // bytes in UTF-8, so "résumé" turns into "r__sum__". The second form keeps the exact name
  // percent-encoded. A raw CR LF would otherwise end the header line early.
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.type, c.name), c.want) << c.name;
}

// An empty list is refused and not taken as "nothing to do" or "everything". With ["d1"] only that
// record goes; Stored returns an empty string for a record that is absent.
TEST_F(DocumentAPITest, BatchDeleteNeedsIdentifiers) {
  Reply r = Call(&APIHandler::batchDeleteDoc, "DELETE", "/document/", {}, "[]");
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.body.find("document ids can not be empty"), std::string::npos) << r.body;
  PutDoc("d1", "ds", "", false);
  PutDoc("d2", "ds", "", false);
  Reply ok = Call(&APIHandler::batchDeleteDoc, "DELETE", "/document/", {}, R"(["d1"])");
  EXPECT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(backend_->Stored("document", "d1"), "");
  EXPECT_NE(backend_->Stored("document", "d2"), "");
}

TEST_F(DocumentAPITest, CreateNeedsAReadableDatasourceAndTakesItsPlacement) {
  PutDatasource("mine", "local_fs", lang::Value());
  Reply missing = Call(&APIHandler::createDoc, "POST", "/document/", {}, R"({"title":"x","source":{"id":"nope"}})");
  EXPECT_EQ(missing.code, 403);
  EXPECT_NE(missing.body.find("datasource [nope] is not accessible"), std::string::npos) << missing.body;
  // The body claims a source name and an owner of its own. The checks below expect the name of the
  // stored datasource and an owner other than the claimed "B".
  Reply made = Call(&APIHandler::createDoc, "POST", "/document/", {},
                    R"({"id":"n1","title":"x","source":{"id":"mine","name":"fake"},"_system":{"owner_id":"B"}})");
  EXPECT_EQ(made.code, 200) << made.body;
  core::Document stored;
  // Decode returns an error value that is true on failure, so ASSERT_FALSE means that the stored
  // JSON was read.
  ASSERT_FALSE(lang::json::Decode(backend_->Stored("document", "n1"), stored));
  EXPECT_EQ(stored.Source.Name, "name-mine");
  EXPECT_NE(stored.GetOwnerID(), "B");
}

// An update changes content such as the title but cannot move a document: the body asks for source
// "other" and the record stays in "ds1".
TEST_F(DocumentAPITest, UpdateKeepsTheStoredPlacement) {
  PutDoc("u1", "ds1", "", false);
  Reply r = Call(&APIHandler::updateDoc, "PUT", "/document/u1", {{"doc_id", "u1"}},
                 R"({"title":"new","source":{"id":"other"}})");
  EXPECT_EQ(r.code, 200) << r.body;
  core::Document stored;
  ASSERT_FALSE(lang::json::Decode(backend_->Stored("document", "u1"), stored));
  EXPECT_EQ(stored.Title, "new");
  EXPECT_EQ(stored.Source.ID, "ds1");
  EXPECT_EQ(Call(&APIHandler::updateDoc, "PUT", "/document/zz", {{"doc_id", "zz"}}, "{}").code, 404);
}

TEST_F(DocumentAPITest, BrowsingAHierarchyShowsOneFolderLevel) {
  core::Connector fs;
  fs.ID = "fsconn";
  // Folder browsing depends on this connector flag, so the connector has to be stored before the
  // datasource that names it is searched.
  fs.PathHierarchy = true;
  backend_->Put("connector", "fsconn", *lang::json::Encode(fs));
  PutDatasource("tree", "fsconn", lang::Value());
  // The parent path names the folder that holds the document, with a slash at both ends: "ab" lies
  // in /a/b/, not at it.
  PutDoc("root", "tree", "", false, "/");
  PutDoc("ab", "tree", "", false, "/a/b/");
  PutDoc("a", "tree", "", false, "/a/");
  // Collects the returned ids as a set, so the order of hits does not matter. A reply without an
  // inner hits list counts as no results.
  auto ids = [&](const std::string& query) {
    Reply r = Call(&APIHandler::searchDocs, "GET", "/document/_search?" + query);
    EXPECT_EQ(r.code, 200) << r.body << r.panic;
    std::set<std::string> out;
    auto reply = lang::json::Parse(r.body);
    EXPECT_TRUE(reply && reply->IsMapLike()) << r.body << " | " << r.panic;
    // EXPECT_TRUE does not stop the test, so this return prevents reading a reply that failed to
    // parse.
    if (!reply || !reply->IsMapLike()) return out;
    const lang::Value& hits = reply->AsMap().at("hits");
    if (auto it = hits.AsMap().find("hits"); it != hits.AsMap().end()) {
      for (const lang::Value& h : it->second.AsList()) out.insert(h.AsMap().at("_id").AsString());
    }
    return out;
  };
  // Without a path the root level is shown, so only the document in "/" comes back. With view=list
  // the folder limit is dropped and all three appear.
  EXPECT_EQ(ids("filter=source.id:any(tree)"), (std::set<std::string>{"root"}));
  EXPECT_EQ(ids("filter=source.id:any(tree)&view=list"), (std::set<std::string>{"root", "ab", "a"}));
  // The parameter decodes to the JSON array ["a","b"], which selects the folder /a/b/ and leaves
  // out the document in /a/.
  EXPECT_EQ(ids("filter=source.id:any(tree)&path=%5B%22a%22,%22b%22%5D"), (std::set<std::string>{"ab"}));
  EXPECT_EQ(ids("filter=source.id:tree"), (std::set<std::string>{"root", "ab", "a"})) << "the single-value form";

  modules::common::MarkDatasourceDeleted("tree");
  // Browsing a deleted datasource ends in a panic and not in a written reply, so the test looks at
  // the panic text.
  Reply gone = Call(&APIHandler::searchDocs, "GET", "/document/_search?filter=source.id:any(tree)");
  EXPECT_NE(gone.panic.find("datasource [tree] has been deleted"), std::string::npos) << gone.panic;
  modules::common::MarkDatasourceNotDeleted("tree");
}

// The first query is a single encoded space. It counts as empty and gets the zero-hits reply
// directly.
TEST_F(DocumentAPITest, SearchAnswersEmptyQueriesAndUnknownTypesWithoutTheEngine) {
  Reply empty = Call(&APIHandler::search, "GET", "/query/_search?query=%20");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body, R"({"hits":{"total":{"value":0,"relation":"eq"}}})");
  Reply global = Call(&APIHandler::search, "POST", "/query/_search?query=report", {},
                      R"({"aggs":{"everything":{"global":{}}}})");
  EXPECT_EQ(global.code, 400) << "a global aggregation would count documents the user may not see";
  // No datasource is stored in this test, so the user can read none and a real query also ends
  // with zero hits. Parsed values are compared, so key order and spacing do not matter.
  Reply nobody = Call(&APIHandler::search, "GET", "/query/_search?query=report");
  auto parsed = lang::json::Parse(nobody.body);
  ASSERT_TRUE(parsed) << nobody.body << nobody.panic;
  EXPECT_EQ(*parsed, *lang::json::Parse(R"({"hits":{"total":{"value":0,"relation":"eq"}}})")) << nobody.body;
}

// Bad input has to come back as a 400 reply, not as a panic. The last path lacks its closing
// bracket and so is not valid JSON; its empty message means that only the status is checked.
TEST_F(DocumentAPITest, BadParametersAreTheCallersFault) {
  struct Case {
    Method method;
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&APIHandler::search, "/query/_search?query=report&search_type=x",
       "invalid search_type: x, must be one of: semantic, hybrid, keyword"},
      {&APIHandler::search, "/query/_search?query=report&search_type=vector",
       "invalid search_type: vector, must be one of: semantic, hybrid, keyword"},
      {&APIHandler::searchDocs, "/document/_search?path=%5B%22a%22", ""},
  };
  for (const Case& c : cases) {
    Reply bad = Call(c.method, "GET", c.target);
    EXPECT_EQ(bad.code, 400) << c.target << " " << bad.body << bad.panic;
    EXPECT_TRUE(bad.panic.empty()) << c.target << " " << bad.panic;
    if (!c.message.empty()) {
      EXPECT_NE(bad.body.find(c.message), std::string::npos) << c.target << " " << bad.body;
    }
  }
}

TEST_F(DocumentAPITest, AdminsGetMatchingAssistantsAheadOfDocuments) {
  // The role is set on the session before Call, since assistants are expected ahead of the
  // documents for an administrator.
  user_->Roles = {"admin"};
  PutDatasource("ds", "local_fs", lang::Value());
  PutDoc("d1", "ds", "", false);
  core::Assistant a;
  a.ID = "as1";
  a.Name = "report helper";
  a.Enabled = true;
  backend_->Put("assistant", "as1", *lang::json::Encode(a));
  Reply r = Call(&APIHandler::search, "GET", "/query/_search?query=t&size=10");
  ASSERT_EQ(r.code, 200) << r.panic;
  auto reply = lang::json::Parse(r.body);
  ASSERT_TRUE(reply) << r.body << (reply ? "" : reply.error().Error());
  const lang::List& hits = reply->AsMap().at("hits").AsMap().at("hits").AsList();
  ASSERT_EQ(hits.size(), 2u) << r.body;
  EXPECT_EQ(hits[0].AsMap().at("_index").AsString(), "assistant");
  EXPECT_EQ(hits[1].AsMap().at("_id").AsString(), "d1");
  const lang::Map& doc = hits[1].AsMap().at("_source").AsMap();
  // The document was stored without a URL, so this link is built from the configured endpoint and
  // the id. The raw content link ends in the title, with "t d1" escaped to "t%20d1".
  EXPECT_EQ(doc.at("url").AsString(), "http://ruvo.test/#/preview/document/d1");
  EXPECT_EQ(doc.at("metadata").AsMap().at("raw_content").AsString(), "http://ruvo.test/document/d1/raw_content/t%20d1");

  // The same query limited to one datasource leaves just the document, so one hit remains of the
  // two.
  Reply scoped = Call(&APIHandler::search, "GET", "/query/_search?query=t&datasource=ds");
  EXPECT_EQ(lang::json::Parse(scoped.body)->AsMap().at("hits").AsMap().at("hits").AsList().size(), 1u)
      << "a named datasource gets no assistants";
}

TEST_F(DocumentAPITest, FieldNamesArePagedInKeyOrder) {
  auto fields = std::make_shared<std::map<std::string, FieldMetadata>>();
  // Inserted out of order on purpose: the map sorts by key, so paging runs over a, b, c. From 1
  // with size 1 skips "La" and gives "Lb"; from 3 is past the end and gives nothing.
  for (const char* key : {"c", "a", "b"}) (*fields)[key].FieldLabel = std::string("L") + key;
  auto labels = [&](int from, int size) {
    std::vector<std::string> out;
    for (const core::Suggestion& s : SuggestFieldNames(fields.get(), "", from, size)) out.push_back(s.SuggestionText);
    return out;
  };
  EXPECT_EQ(labels(0, 10), (std::vector<std::string>{"La", "Lb", "Lc"}));
  EXPECT_EQ(labels(1, 1), (std::vector<std::string>{"Lb"}));
  EXPECT_TRUE(labels(3, 10).empty());
  EXPECT_TRUE(SuggestFieldNames(nullptr, "", 0, 10).empty());
  // Stands in for the after-setup callback, which fills this map when the program runs.
  handler_.fieldMetadata = fields;
  Reply beyond = Call(&APIHandler::suggest, "GET", "/query/_suggest/field_names?from=5", {{"tag", "field_names"}});
  EXPECT_EQ(beyond.body, "{}") << "an empty query and no matches leave both out";
  // Several names are passed in one parameter, separated by commas. An unknown name is left out of
  // the reply and is no error.
  Reply meta = Call(&APIHandler::getFieldMeta, "GET", "/field_meta/a,b", {{"field_name", "a,b"}});
  auto parsed = lang::json::Parse(meta.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->AsMap().size(), 2u) << meta.body;
  EXPECT_EQ(Call(&APIHandler::getFieldMeta, "GET", "/field_meta/zz", {{"field_name", "zz"}}).body, "{}");
}

// Typed text becomes a prefix pattern: regular expression characters are escaped and ".*" is
// added, so "a.b[" gives "a\.b\[.*". Unescaped, the open bracket would make the pattern invalid.
// Empty text gives ".*", which matches every value.
TEST_F(DocumentAPITest, FieldValuePatternsTakeTheTextLiterally) {
  struct Case {
    std::string text, want;
  } cases[] = {{"", ".*"}, {"ab", "ab.*"}, {"a.b[", "a\\.b\\[.*"}, {"x*(y)|z", "x\\*\\(y\\)\\|z.*"}};
  for (const Case& c : cases) EXPECT_EQ(TermsIncludePattern(c.text), c.want) << c.text;
}

// The lookup goes from the exact tag to the "default" entry, and to an empty object while no
// configuration is loaded. The totals 1 and 2 show which entry answered.
TEST_F(DocumentAPITest, RecommendationsFallBackToTheDefaultEntry) {
  Reply none = Call(&APIHandler::recommend, "GET", "/query/_recommend/x", {{"tag", "x"}});
  EXPECT_EQ(none.body, "{}");
  auto configs = std::make_shared<std::map<std::string, core::RecommendResponse>>();
  core::RecommendResponse def;
  def.Total = 1;
  (*configs)["default"] = def;
  core::RecommendResponse hot;
  hot.Total = 2;
  (*configs)["hot"] = hot;
  handler_.recommendConfigs = configs;
  EXPECT_EQ(Call(&APIHandler::recommend, "GET", "/query/_recommend/hot", {{"tag", "hot"}}).body, R"({"total":2})");
  EXPECT_EQ(Call(&APIHandler::recommend, "GET", "/query/_recommend/x", {{"tag", "x"}}).body, R"({"total":1})");
  // This call has no tag and a body that is not JSON. Only the first 20 characters are compared,
  // which is the fixed part of the message before the parser's details.
  Reply bad = Call(&APIHandler::recommend, "GET", "/query/_recommend", {}, "not json");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body.substr(0, 20), "Invalid request body");
}

}  // namespace
}  // namespace modules::document
