#include "plugins/connectors/dropbox/dropbox.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/require_peer.h"
#include "modules/common/hierarchy.h"

namespace plugins::connectors::dropbox {
namespace {

namespace testing = framework::core::util::testing;

// Beyond the plain mappings, the rows cover upper-case extensions, a double extension of which
// only the last part counts, a name without a dot, and an empty name.
TEST(DropboxTest, IconsByExtension) {
  struct Case {
    const char* name;
    bool folder;
    const char* want;
  } cases[] = {
      {"Q1", true, "font_filetype-folder"}, {"plan.docx", false, "docx"},       {"old.DOC", false, "docx"},
      {"REPORT.PDF", false, "pdf"},         {"deck.pptx", false, "pptx"},       {"sheet.xls", false, "xlsx"},
      {"notes.paper", false, "paper"},      {"budget.gsheet", false, "gexcel"}, {"talk.gslides", false, "gppt"},
      {"archive.tar.gz", false, "default"}, {"README", false, "default"},       {"", false, "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(getIcon(c.name, c.folder), c.want) << c.name;
}

// Sets only the fields the tests tell apart. Times, size, revision and hash keep their defaults,
// so a test that needs one assigns it afterwards.
Metadata Entry(std::string tag, std::string id, std::string name, std::string path) {
  Metadata m;
  m.Tag = std::move(tag);
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.PathDisplay = std::move(path);
  return m;
}

// The folder row shows that a folder is filed under its parents and not under itself:
// "/Projects/Q1" gives only Projects. An entry at the root and one with no display path both end
// up without categories.
TEST(DropboxTest, EntryDocumentsTakeTheirCategoriesFromTheDisplayPath) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Ann's Dropbox";
  struct Case {
    Metadata entry;
    std::string type;
    std::string icon;
    std::vector<std::string> categories;
    std::string category;  // also "parent_path"; "" for none
  } cases[] = {
      {Entry("file", "id:plan", "plan.docx", "/Projects/Q1/plan.docx"),
       "file",
       "docx",
       {"Projects", "Q1"},
       "/Projects/Q1/"},
      {Entry("folder", "id:q1", "Q1", "/Projects/Q1"), "folder", "font_filetype-folder", {"Projects"}, "/Projects/"},
      {Entry("file", "id:notes", "notes.txt", "/notes.txt"), "file", "default", {}, ""},
      {Entry("file", "id:bare", "bare.pdf", ""), "file", "pdf", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<core::Document> doc = MakeEntryDocument(ds, c.entry, "batch-1");
    // Ends the test on an empty optional, since the checks below dereference it.
    ASSERT_TRUE(doc) << c.entry.PathDisplay;
    EXPECT_EQ(doc->ID, modules::common::GetDocID("ds1", c.entry.ID)) << c.entry.PathDisplay;
    EXPECT_EQ(doc->Type, c.type) << c.entry.PathDisplay;
    EXPECT_EQ(doc->Icon, c.icon) << c.entry.PathDisplay;
    EXPECT_EQ(doc->Categories, c.categories) << c.entry.PathDisplay;
    EXPECT_EQ(doc->Category, c.category) << c.entry.PathDisplay;
    lang::Result<lang::Value> parent = doc->System.GetValue("parent_path");
    if (c.category.empty()) {
      // A document at the root may lack the key or hold a null there; both count as having no
      // parent path.
      EXPECT_FALSE(parent && !parent->IsNull()) << c.entry.PathDisplay;
    } else {
      ASSERT_TRUE(parent) << c.entry.PathDisplay;
      EXPECT_EQ(parent->AsString(), c.category) << c.entry.PathDisplay;
    }
    EXPECT_EQ(doc->Source.Name, "Ann's Dropbox");
    EXPECT_EQ(doc->Metadata.at("batch_number").AsString(), "batch-1");
    EXPECT_EQ(doc->Metadata.at("tag").AsString(), c.entry.Tag);
  }
  // Left out because of its name alone; the folder in its path makes no difference.
  EXPECT_FALSE(MakeEntryDocument(ds, Entry("file", "id:x", ".DS_Store", "/A/.DS_Store"), "b"));
}

TEST(DropboxTest, EntryTimesAreReadAsRFC3339) {
  core::DataSource ds;
  Metadata m = Entry("file", "id:1", "a.pdf", "/a.pdf");
  m.ClientModified = "2026-01-02T03:04:05Z";
  // Not an RFC 3339 time, so the document must come out without an update time while its metadata
  // keeps the raw text.
  m.ServerModified = "yesterday";
  std::optional<core::Document> doc = MakeEntryDocument(ds, m, "b");
  ASSERT_TRUE(doc && doc->Created);
  // The year 2026 starts at 1767225600; one day adds 86400 and 03:04:05 adds 11045, which gives
  // 1767323045.
  EXPECT_EQ(*doc->Created, lang::Time(std::chrono::seconds(1767323045)));
  EXPECT_FALSE(doc->Updated);
  EXPECT_EQ(doc->Metadata.at("server_modified").AsString(), "yesterday");
}

// A walk against the stand-in Dropbox of tests/peers/dropbox.
class DropboxWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system choose a free port, which SetUp then reads from the process. The
    // object is owned by the suite and deleted in TearDownTestSuite.
    peer_ = new testing::ChildProcess(
        {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/dropbox/dropbox.py", "--port", "0"});
    // Static, so the settings still exist after this function returns, whether or not the client
    // holds on to the pointer.
    static const framework::core::config::HTTPClientConfig kSettings;
    http_ = *httpclient::NewHTTPClient(&kSettings);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // A port that is still 0 means the process never came up, and no address could be built from
    // it.
    RUVO_REQUIRE_PEER(peer_->port() != 0) << "the Dropbox stand-in did not start";
    base_ = "http://127.0.0.1:" + std::to_string(peer_->port());
    // Drops what earlier tests recorded, so that request lists and indexes start with this test's
    // own calls. It needs `base_`, hence its place after the assignment.
    Control("DELETE", "/_standin/requests", "");
  }

  lang::Value Control(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req{method, base_ + path, {{"Content-Type", "application/json"}}, body};
    lang::Result<httpclient::Response> res = http_->Do(lang::Background(), req);
    EXPECT_TRUE(res && res->StatusCode == 200) << path;
    if (!res) return lang::Value();
    lang::Result<lang::Value> v = lang::json::Parse(res->Body);
    return v ? *v : lang::Value();
  }
  // The paths of the recorded requests, and the cursors of the continue calls.
  std::vector<std::string> Paths(std::vector<std::string>* cursors = nullptr) {
    std::vector<std::string> paths;
    const lang::Value requests = Control("GET", "/_standin/requests", "");
    for (const lang::Value& r : requests.Find("requests")->AsList()) {
      paths.push_back(r.Find("path")->AsString());
      // Cursors are collected in request order, so a replayed page shows up as the same cursor
      // twice in a row.
      if (cursors && paths.back() == "/2/files/list_folder/continue") {
        cursors->push_back(r.Find("body")->Find("cursor")->AsString());
      }
    }
    return paths;
  }
  std::unique_ptr<DropboxClient> Client(const std::string& refreshToken = "rt-seed") {
    Config cfg;
    cfg.ClientID = "client-id";
    cfg.ClientSecret = "client-secret";
    cfg.RefreshToken = refreshToken;
    return NewDropboxClient(cfg, Hosts{base_, base_}, lang::Background(), http_);
  }
  // Documents go into the caller's vector as they are found, so those delivered before a failure
  // can still be counted.
  lang::error Walk(DropboxClient& client, const std::string& path, std::vector<core::Document>* docs) {
    core::DataSource ds;
    ds.ID = "ds1";
    return WalkFolder(client, ds, path, "batch", [&](core::Document d) { docs->push_back(std::move(d)); });
  }

  // Five entries at two a page make three pages: Projects and Q1, then plan.docx and .DS_Store,
  // then notes.txt. A full walk therefore yields four documents, since .DS_Store is skipped.
  static constexpr const char* kFiveEntries =
      R"({"refresh_tokens": ["rt-seed"], "page_size": 2, "faults": [], "entries": [
      {".tag": "folder", "id": "id:p", "name": "Projects", "path_display": "/Projects", "path_lower": "/projects"},
      {".tag": "folder", "id": "id:q1", "name": "Q1", "path_display": "/Projects/Q1", "path_lower": "/projects/q1"},
      {".tag": "file", "id": "id:plan", "name": "plan.docx", "path_display": "/Projects/Q1/plan.docx",
       "path_lower": "/projects/q1/plan.docx", "size": 42},
      {".tag": "file", "id": "id:ds", "name": ".DS_Store", "path_display": "/.DS_Store", "path_lower": "/.ds_store"},
      {".tag": "file", "id": "id:n", "name": "notes.txt", "path_display": "/notes.txt", "path_lower": "/notes.txt"}]})";

  // Static because the test framework builds a new fixture object for each test, while process and
  // HTTP client serve the whole suite.
  static testing::ChildProcess* peer_;
  static std::shared_ptr<httpclient::HTTPClient> http_;
  std::string base_;
};
testing::ChildProcess* DropboxWalkTest::peer_ = nullptr;
std::shared_ptr<httpclient::HTTPClient> DropboxWalkTest::http_;

TEST_F(DropboxWalkTest, ThreePagesWithA401ReplayedAfterOneRenewal) {
  Control("POST", "/_standin/script", kFiveEntries);
  // This second post carries only the fault; the entries of the first one are still listed
  // afterwards. With a count of 1, just the first continue call is refused.
  Control("POST", "/_standin/script",
          R"({"faults": [{"path": "/2/files/list_folder/continue", "count": 1, "status": 401}]})");
  auto client = Client();
  std::vector<core::Document> docs;
  EXPECT_FALSE(Walk(*client, "", &docs));
  std::vector<std::string> cursors;
  // The first token and page 1, then the refused call for page 2, one renewal, page 2 again and
  // page 3. The token from the renewal also serves page 3, so there is no third token call.
  EXPECT_EQ(Paths(&cursors), (std::vector<std::string>{
                                 "/oauth2/token", "/2/files/list_folder", "/2/files/list_folder/continue",
                                 "/oauth2/token", "/2/files/list_folder/continue", "/2/files/list_folder/continue"}));
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], cursors[1]) << "the refused page is asked for again";
  EXPECT_NE(cursors[1], cursors[2]);
  ASSERT_EQ(docs.size(), 4u);  // .DS_Store left out
  EXPECT_EQ(docs[2].Title, "plan.docx");
  EXPECT_EQ(docs[2].Size, 42);
  EXPECT_EQ(docs[3].Title, "notes.txt");
  EXPECT_TRUE(docs[3].Categories.empty());
}

// In the first row page 1 is delivered, then the call for page 2 and its replay are both refused,
// which leaves two documents. The other rows fail while getting a token, before anything is
// listed.
TEST_F(DropboxWalkTest, FailuresEndTheWalkAfterWhatWasSent) {
  struct Case {
    const char* name;
    std::string refreshToken;
    int faults;  // 401s in a row on the second page
    std::string want;
    size_t docs;
  } cases[] = {
      {"second 401", "rt-seed", 2, "list folder continue error: 401", 2},
      {"no refresh token", "", 0, "refresh_token is required", 0},
      {"refused refresh token", "rt-unknown", 0, "failed to refresh token", 0},
  };
  for (const Case& c : cases) {
    Control("POST", "/_standin/script", kFiveEntries);
    Control("POST", "/_standin/script",
            R"({"faults": [{"path": "/2/files/list_folder/continue", "count": )" + std::to_string(c.faults) +
                R"(, "status": 401}]})");
    // A new client for each row starts without an access token, so the refresh token of the row is
    // really put to use.
    auto client = Client(c.refreshToken);
    std::vector<core::Document> docs;
    lang::error err = Walk(*client, "", &docs);
    ASSERT_TRUE(err) << c.name;
    // Looks for a part of the text only, because the full message goes on with the reply's body or
    // the underlying error.
    EXPECT_NE(err.Error().find(c.want), std::string::npos) << c.name << ": " << err.Error();
    EXPECT_EQ(docs.size(), c.docs) << c.name;
  }
}

TEST_F(DropboxWalkTest, AFolderPathListsOnlyWhatIsBelowIt) {
  Control("POST", "/_standin/script", kFiveEntries);
  auto client = Client();
  std::vector<core::Document> docs;
  ASSERT_FALSE(Walk(*client, "/Projects", &docs));
  // Projects itself is not among the results, only the two entries beneath it.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Title, "Q1");
  EXPECT_EQ(docs[1].Title, "plan.docx");
  lang::Value requests = Control("GET", "/_standin/requests", "");
  // Index 0 is the token request and index 1 the listing. The reference points into `requests`,
  // which therefore has to stay alive in a local.
  const lang::Value& list = requests.Find("requests")->AsList()[1];
  // The recorded body was parsed and is encoded again here, so the expected keys stand in
  // alphabetical order and not in the field order of ListFolderArg.
  lang::Result<std::string> body = lang::json::Encode(*list.Find("body"));
  EXPECT_EQ(*body, R"({"limit":100,"path":"/Projects","recursive":true})");
}

}  // namespace
}  // namespace plugins::connectors::dropbox
