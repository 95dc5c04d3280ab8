/*
 * Checks which documents QueryDocuments returns to a given caller, and how the datasource
 * selection, the integration and the search type change that. The fixture registers an in-memory
 * ORM backend and writes datasources, documents and shares straight into it, so a test needs no
 * server. A test builds a context for a user, runs the query and compares the set of returned ids
 * with the expected one. The ORM registries and the shared lookup cache are global, so they are
 * reset both before and after a test. The helper tests at the end need none of this and call pure
 * functions.
 */
#include "modules/document/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/datasource.h"
#include "core/integration.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/security/session_user.h"
#include "framework/core/security/sharing_record.h"
#include "modules/common/lookups.h"
#include "modules/document/search_reply.h"

namespace modules::document {
namespace {

namespace security = framework::core::security;

// User A's world: ds1 (A's, with d1b shared to A at level 0), ds2 (B's,
// shared to A), ds3 (B's, only d3a shared to A), ds4 (A's, disabled), ds5
// (B's, not shared at all).
class VisibilityTest : public ::testing::Test {
 protected:
  // The reset has to come before Register, so that no earlier backend stays registered. The cache
  // is cleared because the tests reuse ids such as "ds1", and an entry cached by one test would
  // otherwise answer for the next.
  VisibilityTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    modules::common::SharedCache().Clear();
    Datasource("ds1", "A", true);
    Datasource("ds2", "B", true);
    Datasource("ds3", "B", true);
    Datasource("ds4", "A", false);
    Datasource("ds5", "B", true);
    Doc("d1a", "ds1", "A");
    Doc("d1b", "ds1", "A");
    Doc("d2a", "ds2", "B");
    Doc("d2b", "ds2", "B");
    Doc("d3a", "ds3", "B");
    Doc("d3b", "ds3", "B");
    Doc("d4a", "ds4", "A");
    Doc("d5a", "ds5", "B");
    // Disabled inside a datasource that A may see, so its absence from the results can come only
    // from the disabled flag.
    Doc("d2off", "ds2", "B", true);
    // A owns both d1b and ds1, yet the expected sets leave d1b out: an explicit share at level
    // none outweighs ownership.
    Share("s1", "document", "d1b", "ds1", "user", "A", security::none);
    Share("s2", "datasource", "ds2", "", "user", "A", security::view);
    Share("s3", "document", "d3a", "ds3", "user", "A", security::view);
  }
  ~VisibilityTest() override {
    modules::common::SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }

  void Datasource(const std::string& id, const std::string& owner, bool enabled) {
    core::DataSource ds;
    ds.ID = id;
    ds.Name = "name-" + id;
    ds.Enabled = enabled;
    ds.SetOwnerID(owner);
    backend_->Put("datasource", id, *lang::json::Encode(ds));
  }
  void Doc(const std::string& id, const std::string& ds, const std::string& owner, bool disabled = false) {
    core::Document doc;
    doc.ID = id;
    // Every seeded title begins with "report", the text the tests search for, so the text match
    // excludes nothing and visibility alone decides the result.
    doc.Title = "report " + id;
    doc.Source.ID = ds;
    doc.Disabled = disabled;
    doc.SetOwnerID(owner);
    backend_->Put("document", id, *lang::json::Encode(doc));
  }
  void Share(const std::string& id, const std::string& type, const std::string& resource, const std::string& category,
             const std::string& principalType, const std::string& principal, security::SharingPermission level) {
    security::SharingRecord s;
    s.ID = id;
    s.ResourceType = type;
    s.ResourceID = resource;
    // A share on a document names the datasource holding it as its category; a share on a
    // datasource passes an empty category and leaves both fields unset.
    if (!category.empty()) {
      s.ResourceCategoryType = "datasource";
      s.ResourceCategoryID = category;
    }
    s.PrincipalType = principalType;
    s.PrincipalID = principal;
    s.Permission = level;
    backend_->Put("sharingrecord", id, *lang::json::Encode(s));
  }
  // The user id is the value the seeded owners and principals are compared with. No teams are set,
  // so a test about team shares builds its own user.
  static lang::Context As(const std::string& userID) {
    auto user = std::make_shared<security::UserSessionInfo>();
    user->Provider = "native";
    user->Login = userID;
    user->UserID = userID;
    return security::AddUserToContext(lang::Background(), user);
  }
  // The ids go into a set, so the order of the hits does not matter. EXPECT is used instead of
  // ASSERT because gtest's ASSERT macros work only in functions returning void; hence the explicit
  // early return on failure.
  std::set<std::string> Found(const lang::Context& ctx, const std::string& datasource = "",
                              const std::string& integration = "", const std::string& type = "keyword") {
    orm::QueryBuilder qb = orm::NewQuery();
    auto result = QueryDocuments(ctx, qb, "report", datasource, integration, "", "", "", type, 3);
    EXPECT_TRUE(result) << (result ? "" : result.error().Error());
    std::set<std::string> ids;
    if (!result) return ids;
    auto reply = DecodeSearchReply(result->Raw);
    EXPECT_TRUE(reply);
    for (const DocumentHit& hit : reply->Hits.Hits) ids.insert(hit.ID);
    return ids;
  }
  // The call log keeps growing from the fixture's construction on, so a test takes the count
  // before and after and compares the difference.
  size_t Searches() {
    auto calls = backend_->Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "search"));
  }

  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(VisibilityTest, AUserSeesOwnSharedAndSingleSharedDocumentsOnly) {
  // Left out are d1b (share at level none), d2off (disabled), d3b (only its neighbour d3a is
  // shared), d4a (disabled datasource) and d5a (nothing shared).
  EXPECT_EQ(Found(As("A")), (std::set<std::string>{"d1a", "d2a", "d2b", "d3a"}));
}

TEST_F(VisibilityTest, TheDatasourceSelectionNarrowsToVisibleDatasources) {
  // A "*" anywhere in the list lifts the restriction, so "ds2,*" equals "*". Otherwise the
  // selection is intersected with what A may see: "ds3,ds1" still lacks d3b and d1b, and "ds5"
  // gives an empty result, not an error.
  struct Case {
    std::string selection;
    std::set<std::string> want;
  } cases[] = {
      {"*", {"d1a", "d2a", "d2b", "d3a"}},
      {"ds2,*", {"d1a", "d2a", "d2b", "d3a"}},
      {"ds2", {"d2a", "d2b"}},
      {"ds3,ds1", {"d1a", "d3a"}},
      {"ds5", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(As("A"), c.selection), c.want) << c.selection;
}

TEST_F(VisibilityTest, AnIntegrationRestrictsToItsDatasources) {
  auto put = [&](const std::string& id, std::vector<std::string> ds, bool enabled) {
    core::Integration in;
    in.ID = id;
    in.Enabled = enabled;
    in.EnabledModule.Search.Datasource = std::move(ds);
    backend_->Put("integration", id, *lang::json::Encode(in));
  };
  put("only-ds2", {"ds2"}, true);
  put("all", {"*"}, true);
  put("off", {"ds2"}, false);
  put("none", {}, true);
  // An integration narrows the result only when it exists, is enabled and names datasources
  // without "*"; the other four cases give this full set.
  const std::set<std::string> everything{"d1a", "d2a", "d2b", "d3a"};
  EXPECT_EQ(Found(As("A"), "", "only-ds2"), (std::set<std::string>{"d2a", "d2b"}));
  EXPECT_EQ(Found(As("A"), "", "all"), everything);
  EXPECT_EQ(Found(As("A"), "", "off"), everything) << "a disabled integration restricts nothing";
  EXPECT_EQ(Found(As("A"), "", "none"), everything);
  EXPECT_EQ(Found(As("A"), "", "unknown"), everything);
}

TEST_F(VisibilityTest, AUserWithoutDatasourcesGetsTheEmptyReplyWithoutASearch) {
  orm::QueryBuilder qb = orm::NewQuery();
  const size_t before = Searches();
  auto result = QueryDocuments(As("C"), qb, "report", "", "", "", "", "", "keyword", 3);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Raw, kEmptySearchReply);
  // The length is pinned as a number too: the comparison above would still pass if the constant
  // itself grew or shrank.
  EXPECT_EQ(result->Raw.size(), 56u);
  EXPECT_EQ(result->Total, 0);
  // Two sharing queries and the own datasources; no document rules, no document search.
  EXPECT_EQ(Searches() - before, 3u);
}

TEST_F(VisibilityTest, ATeamShareCountsLikeAUserShare) {
  Share("s4", "datasource", "ds5", "", "team", "t1", security::view);
  auto user = std::make_shared<security::UserSessionInfo>();
  user->Provider = "native";
  user->Login = "A";
  user->UserID = "A";
  // A belongs to team t1 through this list and has no user share on ds5, so d5a can be reached
  // only through s4.
  user->Set("teams_id", lang::Value(lang::List{lang::Value(std::string("t1"))}));
  EXPECT_EQ(Found(security::AddUserToContext(lang::Background(), user), "ds5"), (std::set<std::string>{"d5a"}));
}

TEST_F(VisibilityTest, UnknownSearchTypesAndMissingUsersFail) {
  orm::QueryBuilder qb = orm::NewQuery();
  auto bad = QueryDocuments(As("A"), qb, "report", "", "", "", "", "", "x", 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error(), "invalid search_type: x, must be one of: semantic, hybrid, keyword");
  orm::QueryBuilder qb2 = orm::NewQuery();
  // A context without a user is a broken call and throws, whereas bad argument values come back as
  // an error result.
  EXPECT_THROW((void)QueryDocuments(lang::Background(), qb2, "report", "", "", "", "", "", "keyword", 3), lang::Panic);
  orm::QueryBuilder qb3 = orm::NewQuery();
  // QueryDocuments refuses a fuzziness out of range; ParseFuzziness, used on request parameters,
  // replaces it with 3 instead.
  auto level = QueryDocuments(As("A"), qb3, "report", "", "", "", "", "", "keyword", 9);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().Error(), "invalid fuzziness value: 9, must be between 0 and 5");
}

TEST_F(VisibilityTest, SemanticSearchRequiresTheEmbeddingField) {
  orm::QueryBuilder qb = orm::NewQuery();
  ASSERT_TRUE(QueryDocuments(As("A"), qb, "report", "", "", "", "", "", "semantic", 3));
  // QueryDocuments adds its clauses to the caller's builder, so the test inspects the query text
  // and not the hits.
  const std::string text = qb.ToString();
  EXPECT_NE(text.find("ai_insights.embedding.embedding1024"), std::string::npos) << text;
  EXPECT_NE(text.find("semantic"), std::string::npos) << text;
}

TEST(SearchHelpersTest, FuzzinessOutsideZeroToFiveIsThree) {
  struct Case {
    std::string text;
    // Values out of range are not clamped: "-1" gives 3, not 0, and "9" gives 3, not 5. Trailing
    // characters spoil the number, so "1x" gives 3, not 1.
    int want;
  } cases[] = {{"0", 0}, {"5", 5}, {"2", 2}, {"abc", 3}, {"-1", 3}, {"9", 3}, {"", 3}, {"1x", 3}};
  for (const Case& c : cases) EXPECT_EQ(ParseFuzziness(c.text), c.want) << c.text;
}

TEST(SearchHelpersTest, FiltersComeOnlyForGivenValuesInOrder) {
  EXPECT_TRUE(BuildFilters("", "", "").empty());
  auto all = BuildFilters("c", "s", "r");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Field, "category");
  EXPECT_EQ(all[1]->Field, "subcategory");
  EXPECT_EQ(all[2]->Field, "rich_categories.key");
  auto one = BuildFilters("", "s", "");
  // An empty value leaves no gap: the subcategory filter moves up to index 0.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Field, "subcategory");
}

}  // namespace
}  // namespace modules::document
