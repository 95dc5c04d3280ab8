// The sharing service: rule arithmetic without the engine, then the queries
// and share updates over the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/core/orm/facade.h"
#include "framework/core/security/sharing_service.h"
#include "framework/core/security/store_fixture_test.h"

namespace framework::core::security {
namespace {

using testing::StoreTest;

// The id is given twice in different forms, "stored-" plus id as the record's ID and the bare id
// as ResourceID, so a test can tell a stored share ("stored-ab") from a derived one, which has ID
// "N/A" and names its folder in InheritedFrom ("ab"). GrantedBy is filled so that its clearing in
// a derived record shows.
SharingRecord Folder(const std::string& id, const std::string& fullPath, SharingPermission level,
                     const std::string& principal = "u") {
  SharingRecord r;
  r.ID = "stored-" + id;
  r.ResourceType = "document";
  r.ResourceID = id;
  r.ResourceIsFolder = true;
  r.ResourceFullPath = fullPath;
  r.PrincipalType = "user";
  r.PrincipalID = principal;
  r.Permission = level;
  r.GrantedBy = "admin";
  return r;
}

// Rules match by plain prefix on the full path, and the closing slash of a folder's path keeps a
// sibling out: "/a/b/" is no prefix of "/a/bc/" nor of "/a/b".
TEST(BuildEffectiveInheritedRules, NearestFolderAbovePath) {
  const std::vector<SharingRecord> rules{Folder("top", "/a/", view), Folder("ab", "/a/b/", edit),
                                         Folder("other", "/x/", all)};
  // With all three rules present each target is found: "/a/b" and "/a/bc/" miss "/a/b/" but still
  // lie under "/a/".
  struct Case {
    const char* target;
    bool found;
    bool derived;
  } cases[] = {{"/a/b/c.txt", true, true}, {"/a/b/", true, false}, {"/a/b", true, true}, {"/a/bc/", true, true}};
  // With only the /a/b/ rule, the last two find nothing.
  const std::vector<SharingRecord> only{Folder("ab", "/a/b/", edit)};
  for (const auto& c : cases) {
    auto got = BuildEffectiveInheritedRules(rules, c.target, false);
    ASSERT_EQ(got.has_value(), c.found) << c.target;
  }
  // A target below the folder yields a changed copy: it takes the target's path as its own, keeps
  // the folder's path and resource id in the inherited fields, and loses the stored ID and
  // grantor. The level and the folder flag carry over from the rule.
  auto derived = BuildEffectiveInheritedRules(only, "/a/b/c.txt", true);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->ResourceFullPath, "/a/b/c.txt");
  EXPECT_EQ(derived->InheritedFromFolder, "/a/b/");
  EXPECT_EQ(derived->InheritedFrom, "ab");
  EXPECT_EQ(derived->InheritedType, "parent_folder");
  EXPECT_EQ(derived->Via, "inherit");
  EXPECT_EQ(derived->ID, "N/A");
  EXPECT_EQ(derived->GrantedBy, "");
  EXPECT_TRUE(derived->ResourceIsFolder);
  EXPECT_EQ(derived->Permission, edit);

  // When the target is the folder itself, the stored record comes back as it is, with its ID kept
  // and Via empty, since nothing was inherited.
  auto direct = BuildEffectiveInheritedRules(only, "/a/b/", true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->ID, "stored-ab");
  EXPECT_EQ(direct->Via, "");
  EXPECT_FALSE(BuildEffectiveInheritedRules(only, "/a/b", true));
  EXPECT_FALSE(BuildEffectiveInheritedRules(only, "/a/bc/", true));
  EXPECT_FALSE(BuildEffectiveInheritedRules({}, "/a/", true));

  // The nearer folder wins over the one above it, whatever their order.
  auto nearest = BuildEffectiveInheritedRules(rules, "/a/b/c/d", false);
  ASSERT_TRUE(nearest);
  // Both "/a/" and "/a/b/" are prefixes of "/a/b/c/d"; the longer one governs, so the level would
  // be edit and not view.
  EXPECT_EQ(nearest->InheritedFrom, "ab");
}

// The shares built here all lie on the same document "d", so they compete on one resource. The
// name goes into PrincipalDisplayName, which a user-level copy later shows as its GrantedBy.
SharingRecord TeamShare(const std::string& team, SharingPermission level, const std::string& name) {
  SharingRecord r;
  r.ID = "share-" + team;
  r.ResourceType = "document";
  r.ResourceID = "d";
  r.PrincipalType = "team";
  r.PrincipalID = team;
  r.PrincipalDisplayName = name;
  r.Permission = level;
  return r;
}

// Team ids must match whole: "xt1y" contains "t1" but is not a team of the user, so its share gets
// no copy. Three records in and two copies appended make five.
TEST(MergeWithTeamRules, CopiesTeamSharesForTheUser) {
  SharingService svc = NewSharingService();
  UserPtr user = StoreTest::User("u", {}, {"t1", "t2"});
  const std::vector<SharingRecord> records{TeamShare("t1", view, "Team One"), TeamShare("t2", edit, "Team Two"),
                                           TeamShare("xt1y", all, "Not Mine")};
  auto merged = svc.MergeWithTeamRules(user.get(), records);
  ASSERT_EQ(merged.size(), 5u);
  struct Want {
    const char* team;
    const char* grantedBy;
    SharingPermission level;
  } want[] = {{"t1", "Team One", view}, {"t2", "Team Two", edit}};
  for (size_t i = 0; i < 2; ++i) {
    // The input records keep places 0 to 2, so the copies start at index 3, in the order t1, t2.
    const SharingRecord& copy = merged[3 + i];
    EXPECT_EQ(copy.PrincipalType, "user") << want[i].team;
    EXPECT_EQ(copy.PrincipalID, "u") << want[i].team;
    EXPECT_EQ(copy.InheritedType, "team") << want[i].team;
    EXPECT_EQ(copy.InheritedFrom, want[i].team);
    EXPECT_EQ(copy.GrantedBy, want[i].grantedBy);
    EXPECT_EQ(copy.Via, "inherit");
    EXPECT_EQ(copy.ID, "N/A");
    EXPECT_EQ(copy.Permission, want[i].level);
  }

  // A user-level share on the resource keeps team copies away.
  std::vector<SharingRecord> withOwn = records;
  // The own share has a lower level (view) than the t2 share (edit) and stands last in the list,
  // yet it still stops the copies. The check therefore depends neither on the level nor on the
  // order of the records.
  SharingRecord own = TeamShare("x", view, "");
  own.PrincipalType = "user";
  own.PrincipalID = "u";
  withOwn.push_back(own);
  EXPECT_EQ(svc.MergeWithTeamRules(user.get(), withOwn).size(), withOwn.size());
  // Without teams or session, nothing changes.
  UserPtr lone = StoreTest::User("u");
  EXPECT_EQ(svc.MergeWithTeamRules(lone.get(), records).size(), records.size());
  EXPECT_EQ(svc.MergeWithTeamRules(nullptr, records).size(), records.size());
}

TEST(ResourceKeys, JoinedByDashes) {
  SharingRecord r;
  r.ResourceType = "document";
  r.ResourceID = "d1";
  r.PrincipalType = "user";
  r.PrincipalID = "u";
  // Empty parts keep their dash: the two parts ahead of the type are unset here, which gives the
  // key its two leading dashes.
  EXPECT_EQ(r.GetResourceKey(), "--document-d1");
  EXPECT_EQ(r.GetPrincipalKey(), "user-u");
}

// Shares are written through CreateOrUpdateShares and read back through the query methods, so
// these tests cover both sides together. Ids come from Unique where stored shares of another test
// could otherwise mix into the results.
class SharingStoreTest : public StoreTest {
 protected:
  static UserPtr Admin() { return User("root", {"admin"}); }
  // The actor is both the session user in the context and the userID argument, so it is the name
  // expected in GrantedBy afterwards. Records are copied into the request, which leaves the
  // caller's own unchanged for a later call.
  static SharingService::SharesOutcome Apply(const std::vector<SharingRecord>& shares,
                                             const std::vector<SharingRecord>& revokes = {},
                                             const std::string& actor = "root") {
    ShareRequest req;
    req.Shares = shares;
    req.Revokes = revokes;
    return NewSharingService().CreateOrUpdateShares(As(User(actor, {"admin"})), actor, req);
  }
  static SharingRecord Share(const std::string& type, const std::string& id, const std::string& user,
                             SharingPermission level) {
    SharingRecord r;
    r.ResourceType = type;
    r.ResourceID = id;
    r.PrincipalType = "user";
    r.PrincipalID = user;
    r.Permission = level;
    return r;
  }
  // A folder of a datasource's documents shared with the user.
  static SharingRecord DatasourceFolder(const std::string& ds, const std::string& path, const std::string& user,
                                        SharingPermission level) {
    // The path is part of the resource id, as in "ds1" plus "/a/b/". A resource holds one share
    // per principal and parent path, so with a common id a second folder share for the same user
    // would update the first instead of standing beside it.
    SharingRecord r = Share("document", ds + path, user, level);
    r.ResourceCategoryType = "datasource";
    r.ResourceCategoryID = ds;
    r.ResourceIsFolder = true;
    r.ResourceFullPath = path;
    return r;
  }
  // The parent path must end in a slash because the id is appended directly: "/f/" and "doc" give
  // "/f/doc". The category fields tie the document to the datasource whose folder shares and own
  // shares may reach it.
  static ResourceEntity Document(const std::string& ds, const std::string& id, const std::string& parentPath) {
    ResourceEntity e = NewResourceEntity("document", id, parentPath + id);
    e.ResourceCategoryType = "datasource";
    e.ResourceCategoryID = ds;
    e.ResourceParentPath = parentPath;
    return e;
  }
  // A new context is made for each call because BatchGetShares writes its settings into it. A null
  // user asks for the shares of every principal. A failed search is recorded as a test failure and
  // then yields an empty list, so a caller expecting no shares cannot pass by accident.
  static std::vector<SharingRecord> Batch(const UserPtr& user, const ResourceEntity& e) {
    auto got = NewSharingService().BatchGetShares(orm::NewContext(), user.get(), {e});
    EXPECT_TRUE(got) << got.error().Error();
    return got ? *got : std::vector<SharingRecord>{};
  }
};

// A direct share settles the level even when it is none: the edit from the folder "/f/" is not
// added as a derived record.
TEST_F(SharingStoreTest, DirectNoneShareInsideAnEditFolderWins) {
  const std::string ds = Unique("ds");
  const std::string user = Unique("u");
  SharingRecord denied = Share("document", "doc", user, none);
  denied.ResourceCategoryType = "datasource";
  denied.ResourceCategoryID = ds;
  denied.ResourceParentPath = "/f/";
  ASSERT_FALSE(Apply({DatasourceFolder(ds, "/f/", user, edit), denied}).err);

  UserPtr session = User(user);
  auto shares = Batch(session, Document(ds, "doc", "/f/"));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Permission, none);
  EXPECT_EQ(shares[0].Via, "");
  // The effective level is a maximum over the shares found, so none can result only if the
  // folder's edit was left out of them; had both been present, the answer would be edit.
  auto level = NewSharingService().GetUserExplicitEffectivePermission(*session, Document(ds, "doc", "/f/"));
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, none);
}

// Both folders lie above "/a/b/c/doc", but just the nearer one produces a record. It carries the
// document's id, not the folder's, and its level becomes the effective one.
TEST_F(SharingStoreTest, NearestFolderGivesOneDerivedRecord) {
  const std::string ds = Unique("ds");
  const std::string user = Unique("u");
  ASSERT_FALSE(Apply({DatasourceFolder(ds, "/a/", user, view), DatasourceFolder(ds, "/a/b/", user, edit)}).err);
  UserPtr session = User(user);
  auto shares = Batch(session, Document(ds, "doc", "/a/b/c/"));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Permission, edit);
  EXPECT_EQ(shares[0].InheritedFromFolder, "/a/b/");
  EXPECT_EQ(shares[0].InheritedType, "parent_folder");
  EXPECT_EQ(shares[0].ResourceID, "doc");
  EXPECT_EQ(shares[0].ID, "N/A");
  auto level = NewSharingService().GetUserExplicitEffectivePermission(*session, Document(ds, "doc", "/a/b/c/"));
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, edit);
}

// A folder share outranks a share on the whole datasource, even with level none and from a folder
// further up: "/g/" governs a document in "/g/h/". If the datasource's view were also returned, a
// maximum over the records would undo the denial.
TEST_F(SharingStoreTest, FolderNoneShareHidesTheDatasourceShare) {
  const std::string ds = Unique("ds");
  const std::string user = Unique("u");
  ASSERT_FALSE(Apply({Share("datasource", ds, user, view), DatasourceFolder(ds, "/g/", user, none)}).err);
  auto shares = Batch(User(user), Document(ds, "doc", "/g/h/"));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Permission, none);
  EXPECT_EQ(shares[0].InheritedFromFolder, "/g/");

  // Without the folder share, the datasource share reaches the document.
  const std::string open = Unique("open");
  ASSERT_FALSE(Apply({Share("datasource", open, user, view)}).err);
  auto reached = Batch(User(user), Document(open, "doc", "/g/h/"));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].Permission, view);
  EXPECT_EQ(reached[0].InheritedFrom, open);
}

TEST_F(SharingStoreTest, EntityWithoutTypeRaises) {
  // A missing type raises a panic instead of coming back as an error in the result, so callers
  // must set it beforehand.
  EXPECT_THROW((void)NewSharingService().BatchGetShares(orm::NewContext(), nullptr, {ResourceEntity{}}), lang::Panic);
}

// The steps build on each other: the same share is sent three times, with the parent path spelled
// "docs", "docs" and "/docs". All are brought to "/docs/" before the lookup, so the later calls
// find the first record instead of creating more.
TEST_F(SharingStoreTest, CreateUpdateAndLeaveAlone) {
  const std::string doc = Unique("d");
  const std::string user = Unique("u");
  SharingRecord sent = Share("document", doc, user, view);
  sent.ResourceParentPath = "docs";
  // The grantor sent with the request is ignored; the acting user is stored in its place.
  sent.GrantedBy = "somebody";
  auto created = Apply({sent});
  ASSERT_FALSE(created.err) << created.err.Error();
  ASSERT_EQ(created.result.Created.size(), 1u);
  EXPECT_EQ(created.result.Created[0]->ResourceParentPath, "/docs/");
  // The reversed path is the normalized one read backwards, character by character: "/docs/"
  // becomes "/scod/".
  EXPECT_EQ(created.result.Created[0]->ResourceParentPathReversed, "/scod/");
  EXPECT_EQ(created.result.Created[0]->GrantedBy, "root");
  EXPECT_FALSE(created.result.Created[0]->ID.empty());

  auto again = Apply({sent});
  ASSERT_FALSE(again.err);
  ASSERT_EQ(again.result.Unchanged.size(), 1u);
  EXPECT_TRUE(again.result.Created.empty());
  EXPECT_EQ(again.result.Unchanged[0]->ID, created.result.Created[0]->ID);

  // A differing level turns the match into an update, which also records the new actor as grantor.
  SharingRecord higher = sent;
  higher.ResourceParentPath = "/docs";
  higher.Permission = edit;
  auto updated = Apply({higher}, {}, "boss");
  ASSERT_FALSE(updated.err);
  ASSERT_EQ(updated.result.Updated.size(), 1u);
  EXPECT_EQ(updated.result.Updated[0]->Permission, edit);
  EXPECT_EQ(updated.result.Updated[0]->GrantedBy, "boss");

  // An empty parent path is stored as the root "/", not left empty.
  SharingRecord rootPath = Share("document", Unique("root-doc"), user, view);
  auto atRoot = Apply({rootPath});
  ASSERT_EQ(atRoot.result.Created.size(), 1u);
  EXPECT_EQ(atRoot.result.Created[0]->ResourceParentPath, "/");
}

TEST_F(SharingStoreTest, RevokesComeFirstAndAnUnknownOneStopsAll) {
  const std::string user = Unique("u");
  auto created = Apply({Share("document", Unique("gone"), user, view)});
  ASSERT_EQ(created.result.Created.size(), 1u);
  SharingRecord revoke;
  revoke.ID = created.result.Created[0]->ID;
  // A revoke without an ID is passed over without an error: two are sent and one is deleted.
  SharingRecord withoutID;
  auto revoked = Apply({}, {withoutID, revoke});
  ASSERT_FALSE(revoked.err) << revoked.err.Error();
  ASSERT_EQ(revoked.result.Deleted.size(), 1u);

  SharingRecord unknown;
  unknown.ID = Unique("no-such-share");
  const std::string never = Unique("never");
  // The revoke fails before the share is handled, so the call returns no result at all and the new
  // share must not exist.
  auto failed = Apply({Share("document", never, user, view)}, {unknown});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Error(), "failed to revoke share: failed to delete, object was not found");
  EXPECT_FALSE(failed.hasResult);
  // No session is given, so the search covers every principal; an empty list shows the share was
  // created for nobody. This local hides the permission level of the same name until the end of
  // the test.
  auto none = Batch(nullptr, NewResourceEntity("document", never, ""));
  EXPECT_TRUE(none.empty());
}

TEST_F(SharingStoreTest, CategoryIsVisibleOnlyThroughSharesAboveNone) {
  const std::string user = Unique("u");
  const std::string denied = Unique("denied"), shared = Unique("shared");
  SharingRecord d = Share("document", "x", user, none);
  d.ResourceCategoryType = "datasource";
  d.ResourceCategoryID = denied;
  SharingRecord s = Share("document", "y", user, comment);
  s.ResourceCategoryType = "datasource";
  s.ResourceCategoryID = shared;
  ASSERT_FALSE(Apply({d, s}).err);
  UserPtr session = User(user);
  struct Case {
    std::string category;
    // The answer is view or none, never the level of the share itself: a comment share inside the
    // category gives view, while a none share counts the same as no share.
    SharingPermission want;
  } cases[] = {{denied, none}, {shared, view}, {Unique("unknown"), none}};
  for (const auto& c : cases) {
    auto got = NewSharingService().GetCategoryVisibleWithChildrenSharedObjects(*session, "datasource", c.category);
    ASSERT_TRUE(got) << c.category;
    EXPECT_EQ(*got, c.want) << c.category;
  }
  auto ids = NewSharingService().GetResourceIDsByResourceTypeForUser(*session, "document");
  ASSERT_TRUE(ids);
  // Document "x" is left out because its share is none. The exact comparison holds because the
  // user is new and has just these two shares.
  EXPECT_EQ(*ids, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace framework::core::security
