#include "plugins/connectors/box/box.h"

#include <gtest/gtest.h>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "modules/common/hierarchy.h"

namespace plugins::connectors::box {
namespace {

namespace testing = framework::core::util::testing;
namespace cert = framework::core::util::cert;

// "DOTM" shows that matching ignores case. An unlisted extension such as "tar" and an empty one
// both end at "default", so a file without an extension still gets an icon.
TEST(BoxTest, IconsByExtension) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {"docx", "docx"},
      {"DOTM", "docx"},
      {"xlsb", "excel-spreadsheet"},
      {"potx", "powerpoint-presentation"},
      {"pdf", "pdf"},
      {"keynote", "keynote"},
      {"pages", "pages"},
      {"numbers", "numbers"},
      {"gdoc", "google-docs"},
      {"gsheet", "google-sheets"},
      {"gslides", "google-slides"},
      {"boxnote", "boxnote"},
      {"boxcanvas", "boxcanvas"},
      {"webloc", "bookmark"},
      {"tar", "default"},
      {"", "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(getIconTypeFromExtension(c.ext), c.want) << c.ext;
  EXPECT_EQ(getUrl("folder", "0"), "https://app.box.com/folder/0");
}

// The fixed date is 2026-01-02T03:04:05Z. ItemSize stays 0 and LastUpdatedByName stays empty
// unless the caller sets them.
BoxFile File(std::string id, std::string name, std::string ext, std::string description = "") {
  BoxFile f;
  f.ID = std::move(id);
  f.Type = "file";
  f.Name = std::move(name);
  f.Extension = std::move(ext);
  f.Description = std::move(description);
  f.Date = lang::Time(std::chrono::seconds(1767323045));
  return f;
}

TEST(BoxTest, FileAndFolderDocuments) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Ann's box";
  // PathParts ends with the folder's own name. The folder's document must drop that last part to
  // get its parent, while a file inside uses all of it: here "/" for the folder and "/Reports/"
  // for q1.pdf.
  FolderContext reports{.ID = "r1",
                        .Name = "Reports",
                        .PathParts = {"Reports"},
                        .Size = 7,
                        .Type = "folder",
                        .URL = getUrl("folder", "r1"),
                        .AsUserID = ""};
  core::Document folder = MakeFolderDocument(ds, reports);
  // The folder's identifier is built from datasource and folder only, with no user in it. That
  // lets one document stand for a folder that several users reach.
  EXPECT_EQ(folder.ID, modules::common::GetDocID("ds1", "r1"));
  EXPECT_TRUE(folder.Categories.empty());
  EXPECT_EQ(folder.Category, "/");
  EXPECT_EQ(folder.System.GetValue("parent_path")->AsString(), "/");
  EXPECT_EQ(folder.URL, "https://app.box.com/folder/r1");
  EXPECT_EQ(folder.Metadata.at("size").AsInt(), 7);

  BoxFile q1 = File("f1", "q1.pdf", "PDF");
  q1.LastUpdatedByName = "Bob";
  core::Document doc = MakeFileDocument(ds, q1, reports);
  // With an empty AsUserID the hashed text is "ds1-f1"; the user part is left out altogether,
  // without a doubled dash.
  EXPECT_EQ(doc.ID, cert::MD5digest("ds1-f1"));
  EXPECT_EQ(doc.Categories, (std::vector<std::string>{"Reports"}));
  EXPECT_EQ(doc.Category, "/Reports/");
  EXPECT_EQ(doc.System.GetValue("parent_path")->AsString(), "/Reports/");
  EXPECT_EQ(doc.Icon, "pdf");
  // The subcategory keeps the extension as received, "PDF", while the icon lookup and the "ext:"
  // tag go by its lower-case form.
  EXPECT_EQ(doc.Subcategory, "PDF");
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"ext:pdf", "file"}));
  EXPECT_EQ(doc.Summary, "q1.pdf");
  EXPECT_EQ(doc.URL, "https://app.box.com/file/f1");
  ASSERT_TRUE(doc.Owner);
  EXPECT_EQ(doc.Owner->UserName, "Bob");
  // The size comes from the file item, which File leaves at 0, and not from the enclosing folder's
  // 7.
  EXPECT_EQ(doc.Size, 0);
  EXPECT_FALSE(doc.Metadata.contains("user_id"));
  EXPECT_EQ(doc.Payload.at("name").AsString(), "q1.pdf");

  // The root of an enterprise user: it has no name of its own, and its path starts with the user's
  // name, so that the trees of different users stay apart.
  FolderContext annRoot{
      .ID = "0", .Name = "", .PathParts = {"Ann"}, .Size = 0, .Type = "folder", .URL = "", .AsUserID = "11"};
  core::Document ann = MakeFileDocument(ds, File("f1", "notes", ""), annRoot);
  // The same file f1 gets another identifier when walked for user 11, because the hashed text
  // becomes "ds1-11-f1". Changing this format would give files already indexed new identifiers.
  EXPECT_EQ(ann.ID, cert::MD5digest("ds1-11-f1"));
  EXPECT_EQ(ann.Metadata.at("user_id").AsString(), "11");
  // Without an extension the item's type takes its place as subcategory, and no "ext:" tag is
  // added.
  EXPECT_EQ(ann.Subcategory, "file");
  EXPECT_EQ(ann.Tags, (std::vector<std::string>{"file"}));
}

TEST(BoxTest, SummariesAndMissingDates) {
  // MakeFileDocument is not handed this clock; constructing it is what puts it in force, so it
  // must exist before the first document is made.
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'800'000'000)));
  core::DataSource ds;
  FolderContext root{.ID = "0", .Name = "", .PathParts = {}, .Size = 0, .Type = "folder", .URL = "", .AsUserID = ""};
  // The two-byte character fills bytes 200 and 201 of 211. A plain cut at 200 bytes would keep
  // half of it and leave invalid UTF-8, so the summary must fall back to the 199 bytes before it.
  const std::string accented = std::string(199, 'a') + "\xC3\xA9" + std::string(10, 'b');
  struct Case {
    const char* name;
    std::string description;
    std::string want;
  } cases[] = {
      {"empty gives the name", "", "x.txt"},
      {"200 bytes kept whole", std::string(200, 'a'), std::string(200, 'a')},
      {"300 bytes cut at 200", std::string(300, 'a'), std::string(200, 'a') + "..."},
      {"no half character", accented, std::string(199, 'a') + "..."},
  };
  for (const Case& c : cases) {
    BoxFile f = File("f", "x.txt", "txt", c.description);
    // File sets a date; clearing it makes Created and Updated fall back to the current time.
    f.Date.reset();
    core::Document doc = MakeFileDocument(ds, f, root);
    EXPECT_EQ(doc.Summary, c.want) << c.name;
    // Only the summary is shortened; the content holds the whole description, and stays empty when
    // the description is, without borrowing the name.
    EXPECT_EQ(doc.Content, c.description) << c.name;
    EXPECT_EQ(doc.Created, clock.Now()) << c.name;
    EXPECT_EQ(doc.Updated, clock.Now()) << c.name;
    EXPECT_EQ(doc.Category, "/") << c.name;
  }
}

// Client and walk against the stand-in Box of tests/peers/box.
class BoxPeerTest : public ::testing::Test {
 protected:
  // Port 0 lets the child choose a free port, which SetUp reads back through port(), so parallel
  // runs don't collide on a fixed number.
  static void SetUpTestSuite() {
    peer_ =
        new testing::ChildProcess({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/box/box.py", "--port", "0"});
    // Static, so the settings whose address is passed on live as long as the shared client does.
    static const framework::core::config::HTTPClientConfig kSettings;
    http_ = *httpclient::NewHTTPClient(&kSettings);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(peer_->port() != 0) << "the Box stand-in did not start";
    base_ = "http://127.0.0.1:" + std::to_string(peer_->port());
    // Names every script key that the tests change, so nothing leaks from one test to the next.
    // Later scripts name only the keys they need and count on "rt-seed" and "e1" from here.
    Control("POST", "/_standin/script",
            R"({"refresh_tokens": ["rt-seed"], "enterprises": ["e1"], "faults": [], "users": 0, "items": {},
                "shared_folder": null})");
    // Request counts are compared exactly, so the log must start empty.
    Control("DELETE", "/_standin/requests", "");
  }

  // A failed call marks the test as failed but doesn't stop it: an unsent request or a body that
  // isn't JSON gives a default Value. The control calls themselves don't show up in the request
  // log.
  lang::Value Control(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req{method, base_ + path, {{"Content-Type", "application/json"}}, body};
    lang::Result<httpclient::Response> res = http_->Do(lang::Background(), req);
    EXPECT_TRUE(res && res->StatusCode == 200) << path;
    if (!res) return lang::Value();
    lang::Result<lang::Value> v = lang::json::Parse(res->Body);
    return v ? *v : lang::Value();
  }
  // Entries come in the order the server received them; tests rely on this when they compare whole
  // lists or take the first entry.
  lang::List Requests() {
    const lang::Value requests = Control("GET", "/_standin/requests", "");
    return requests.Find("requests")->AsList();
  }
  // Each call builds a client with its own token cache and sends nothing. The first request of a
  // test's client therefore has to fetch an access token first.
  std::shared_ptr<BoxClient> Client(bool enterprise, const std::string& refreshToken = "rt-seed",
                                    const std::string& enterpriseID = "e1") {
    Config cfg;
    cfg.IsEnterprise = std::string(enterprise ? kEnterpriseAccount : kFreeAccount);
    cfg.ClientID = "client-id";
    cfg.ClientSecret = "client-secret";
    cfg.RefreshToken = refreshToken;
    cfg.EnterpriseID = enterpriseID;
    return NewBoxClient(cfg, base_, http_);
  }

  static testing::ChildProcess* peer_;
  static std::shared_ptr<httpclient::HTTPClient> http_;
  std::string base_;
};
testing::ChildProcess* BoxPeerTest::peer_ = nullptr;
std::shared_ptr<httpclient::HTTPClient> BoxPeerTest::http_;

// The web link w1 yields no document, which leaves two: the folder, then the file in it. The
// folder comes first because its document is sent before its contents are walked.
TEST_F(BoxPeerTest, FreeAccountWalksFromTheRootWithoutAsUser) {
  Control("POST", "/_standin/script", R"({"items": {
      "0": [{"id": "r1", "type": "folder", "name": "Reports"}, {"id": "w1", "type": "web_link", "name": "site"}],
      "r1": [{"id": "f1", "type": "file", "name": "q1.pdf", "extension": "pdf", "date": "2026-01-02T03:04:05Z"}]}})");
  auto client = Client(false);
  core::DataSource ds;
  ds.ID = "ds1";
  std::vector<core::Document> docs;
  Walk walk(lang::Background(), *client, ds, [&](core::Document d) { docs.push_back(std::move(d)); });
  walk.startIndexingFilesForUser("", "");
  EXPECT_EQ(walk.Failures(), 0);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Title, "Reports");
  EXPECT_EQ(docs[0].Category, "/");
  EXPECT_EQ(docs[1].Title, "q1.pdf");
  EXPECT_EQ(docs[1].Category, "/Reports/");
  std::vector<std::string> paths;
  for (const lang::Value& r : Requests()) {
    paths.push_back(r.Find("path")->AsString());
    EXPECT_TRUE(r.Find("as_user")->IsNull()) << paths.back();
  }
  // The token is fetched on demand ahead of the first listing. Each folder is listed once, as both
  // fit in one page.
  EXPECT_EQ(paths, (std::vector<std::string>{"/oauth2/token", "/2.0/folders/0/items", "/2.0/folders/r1/items"}));
}

TEST_F(BoxPeerTest, EnterpriseUsersArePagedAndASharedFolderIsSentOnce) {
  // The sharing list names u2 before u1 on purpose: the folder's path must follow the enterprise's
  // user order, not this one.
  Control("POST", "/_standin/script", R"({"users": 250,
      "shared_folder": {"id": "s1", "name": "Shared", "users": ["u2", "u1"]},
      "items": {"s1": [{"id": "f9", "type": "file", "name": "plan.docx", "extension": "docx"}]}})");
  auto client = Client(true);
  lang::Result<std::vector<BoxUser>> users = client->GetUsers(lang::Background());
  ASSERT_TRUE(users) << users.error().Error();
  ASSERT_EQ(users->size(), 250u);
  std::vector<std::string> offsets;
  for (const lang::Value& r : Requests()) {
    if (r.Find("path")->AsString() != "/2.0/users") continue;
    offsets.push_back(r.Find("query")->Find("offset")->AsString());
    EXPECT_EQ(r.Find("query")->Find("limit")->AsString(), "100");
  }
  // 250 users at 100 a page take three requests; the last brings 50 and ends the paging.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "200"}));

  Control("DELETE", "/_standin/requests", "");
  core::DataSource ds;
  ds.ID = "ds1";
  std::vector<core::Document> docs;
  // One Walk serves all users, because it remembers which folder documents were sent. A new Walk
  // for each user would send s1 twice.
  Walk walk(lang::Background(), *client, ds, [&](core::Document d) { docs.push_back(std::move(d)); });
  for (const BoxUser& user : *users) walk.startIndexingFilesForUser(user.ID, user.Name);
  int folders = 0;
  std::vector<std::string> fileIDs;
  for (const core::Document& d : docs) {
    if (d.Type == "folder") {
      ++folders;
      EXPECT_EQ(d.ID, modules::common::GetDocID("ds1", "s1"));
      EXPECT_EQ(d.Categories, (std::vector<std::string>{"User 1"})) << "the first user in order";
    } else {
      fileIDs.push_back(d.ID);
      EXPECT_EQ(d.Categories.front(), d.Metadata.at("user_id").AsString() == "u1" ? "User 1" : "User 2");
    }
  }
  EXPECT_EQ(folders, 1);
  // The folder document goes out once, yet the folder is listed again for u2, so its file appears
  // once per user under an identifier of that user's own.
  EXPECT_EQ(fileIDs, (std::vector<std::string>{cert::MD5digest("ds1-u1-f9"), cert::MD5digest("ds1-u2-f9")}));
  for (const lang::Value& r : Requests()) {
    if (r.Find("path")->AsString().starts_with("/2.0/folders/")) {
      EXPECT_TRUE(r.Find("as_user")->IsString()) << r.Find("path")->AsString();
    }
  }
}

TEST_F(BoxPeerTest, CyclesAndEndlessNestingEndTheWalk) {
  // "a" holds itself; "d0" starts a chain deeper than any real tree.
  std::string items = R"({"items": {"0": [{"id": "a", "type": "folder", "name": "A"},
                                           {"id": "d0", "type": "folder", "name": "D"}],
                                     "a": [{"id": "a", "type": "folder", "name": "A"}])";
  // Builds d0 to d599, each holding the next, after the entry for "a"; hence the leading comma in
  // each piece and the closing braces added when the script is posted.
  for (int i = 0; i < 600; ++i) {
    items += lang::Sprintf(R"(, "d%d": [{"id": "d%d", "type": "folder", "name": "D"}])", i, i + 1);
  }
  Control("POST", "/_standin/script", items + "}}");
  auto client = Client(false);
  core::DataSource ds;
  size_t folders = 0;
  Walk walk(lang::Background(), *client, ds, [&](core::Document) { ++folders; });
  walk.startIndexingFilesForUser("", "");
  EXPECT_EQ(walk.Failures(), 1);
  // One document for "a", despite its holding itself, and 512 for the chain, d0 to d511: the depth
  // limit ends the walk well before the scripted 600 levels.
  EXPECT_EQ(folders, 1u + 512u);
}

TEST_F(BoxPeerTest, LargeFoldersArePaged) {
  std::string items = "[";
  for (int i = 0; i < 230; ++i) {
    // The explicit std::string is needed: the separator is a plain char pointer, and two of those
    // can't be added. The comma goes before each item but the first.
    items += (i ? "," : "") + std::string(R"({"id": "f)") + std::to_string(i) + R"(", "type": "file", "name": "n"})";
  }
  Control("POST", "/_standin/script", R"({"items": {"0": )" + items + "]}}");
  auto client = Client(false);
  core::DataSource ds;
  size_t n = 0;
  Walk walk(lang::Background(), *client, ds, [&](core::Document) { ++n; });
  walk.startIndexingFilesForUser("", "");
  EXPECT_EQ(n, 230u);
  std::vector<std::string> offsets;
  for (const lang::Value& r : Requests()) {
    if (r.Find("path")->AsString() == "/2.0/folders/0/items")
      offsets.push_back(r.Find("query")->Find("offset")->AsString());
  }
  // 230 files come as pages of 100, 100 and 30, with no fourth request to find the end.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "200"}));
}

// With one fault the resend succeeds. With two, the resend meets the second 401, and that answer
// is returned as it is, with no third send.
TEST_F(BoxPeerTest, A401IsRetriedOnceAfterARenewal) {
  struct Case {
    const char* name;
    int faults;
    int wantStatus;
    int wantSends;
  } cases[] = {
      {"one 401", 1, 200, 2},
      {"two 401s", 2, 401, 2},
  };
  for (const Case& c : cases) {
    Control("POST", "/_standin/script",
            R"({"faults": [{"path": "/2.0/users/me", "count": )" + std::to_string(c.faults) + R"(, "status": 401}]})");
    Control("DELETE", "/_standin/requests", "");
    // A new client per case starts without an access token, which is why both cases count two
    // token requests.
    auto client = Client(false);
    lang::Result<httpclient::Response> res = client->Get(lang::Background(), "/2.0/users/me", {});
    // A 401 that remains is still a result with a status, not an error; callers have to look at
    // StatusCode.
    ASSERT_TRUE(res) << c.name << ": " << res.error().Error();
    EXPECT_EQ(res->StatusCode, c.wantStatus) << c.name;
    int sends = 0, tokens = 0;
    for (const lang::Value& r : Requests()) {
      if (r.Find("path")->AsString() == "/2.0/users/me") ++sends;
      if (r.Find("path")->AsString() == "/oauth2/token") ++tokens;
    }
    EXPECT_EQ(sends, c.wantSends) << c.name;
    EXPECT_EQ(tokens, 2) << c.name << ": the first token, then the renewal";
  }
}

TEST_F(BoxPeerTest, CachedClientsServeLaterRunsUntilTheStoredTokenChanges) {
  // The cache outlives a single test, so a client left under "ds1" would skip the connection test
  // counted below. The reset at the end does the same for later tests.
  internal::ResetClientCacheForTest();
  Config cfg;
  cfg.IsEnterprise = std::string(kFreeAccount);
  cfg.ClientID = "client-id";
  cfg.ClientSecret = "client-secret";
  cfg.RefreshToken = "rt-seed";
  // The log isn't cleared within this test, so the count is cumulative: 1 after the first client,
  // still 1 on reuse, 2 after the token change.
  auto pings = [&] {
    int n = 0;
    for (const lang::Value& r : Requests()) n += r.Find("path")->AsString() == "/2.0/users/me";
    return n;
  };
  lang::Result<std::shared_ptr<BoxClient>> first = ClientForDatasource(lang::Background(), "ds1", cfg, base_, http_);
  ASSERT_TRUE(first) << first.error().Error();
  EXPECT_EQ(pings(), 1);
  lang::Result<std::shared_ptr<BoxClient>> again = ClientForDatasource(lang::Background(), "ds1", cfg, base_, http_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(pings(), 1) << "no second connection test";

  Control("POST", "/_standin/script", R"({"refresh_tokens": ["rt-new"]})");
  cfg.RefreshToken = "rt-new";
  lang::Result<std::shared_ptr<BoxClient>> renewed = ClientForDatasource(lang::Background(), "ds1", cfg, base_, http_);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_EQ(pings(), 2);
  EXPECT_EQ(GetCachedClient("ds1")->get(), renewed->get());

  // The script accepts only "rt-new" by now, so the connection test fails. A client that fails it
  // must not be cached, or later runs would be handed it.
  cfg.RefreshToken = "rt-revoked";
  lang::Result<std::shared_ptr<BoxClient>> refused = ClientForDatasource(lang::Background(), "ds2", cfg, base_, http_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Error().starts_with("failed to connect to Box: ")) << refused.error().Error();
  EXPECT_FALSE(GetCachedClient("ds2"));
  internal::ResetClientCacheForTest();
}

TEST_F(BoxPeerTest, AuthenticationNeedsItsAccountsSecrets) {
  struct Case {
    const char* name;
    std::shared_ptr<BoxClient> client;
    std::string want;
  } cases[] = {
      {"free without refresh token", Client(false, ""), "refresh_token is required for Box Free Account"},
      {"enterprise without id", Client(true, "", ""), "enterprise_id is required for Box Enterprise Account"},
  };
  for (const Case& c : cases) {
    lang::error err = c.client->Ping(lang::Background());
    ASSERT_TRUE(err) << c.name;
    // Searched for within the message, since Ping wraps the authentication error in its own text.
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << c.name << ": " << err.Error();
  }
  // This client has a valid refresh token; the account type alone makes GetUsers refuse, before
  // any request.
  lang::Result<std::vector<BoxUser>> users = Client(false)->GetUsers(lang::Background());
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().Error(), "GetUsers is only available for Enterprise accounts");
  // Has to stand before the successful Ping below, which fills the log: it proves that the
  // refusals above never reached the server.
  EXPECT_TRUE(Requests().empty());
  // The enterprise grant names the enterprise as its subject.
  ASSERT_FALSE(Client(true)->Ping(lang::Background()));
  // Kept in a local because `form` refers into it. The first entry is the token request, as Ping
  // needs a token before it can send its own.
  const lang::List requests = Requests();
  ASSERT_FALSE(requests.empty());
  const lang::Value& form = *requests.front().Find("form");
  EXPECT_EQ(form.Find("grant_type")->AsString(), "client_credentials");
  EXPECT_EQ(form.Find("box_subject_type")->AsString(), "enterprise");
  EXPECT_EQ(form.Find("box_subject_id")->AsString(), "e1");
}

}  // namespace
}  // namespace plugins::connectors::box
