// The ownership, sharing and audit hooks over the stand-in engine.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/event/audit.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/sharing_service.h"
#include "framework/core/security/store_fixture_test.h"

namespace framework::core::security {
namespace {

using testing::Note;
using testing::StoreTest;

// Fixture for the hook tests. Its helpers build the two kinds of request the hooks tell apart,
// with and without the sharing flags, and turn outcomes into text that can be compared.
class OwnershipTest : public StoreTest {
 protected:
  // The flags live on the returned context alone, so a test that wants plain ownership rules for
  // the same user passes As(user) instead.
  static orm::ContextRef Sharing(const UserPtr& user, const std::string& type) {
    orm::ContextRef ctx = As(user);
    ctx->SetValue(kSharingEnabled, true);
    ctx->SetValue(kSharingResourceType, type);
    return ctx;
  }
  // admin shares (note, id) with the user at the level.
  static void Share(const std::string& id, const std::string& userID, SharingPermission level) {
    // The share goes through the real service as an administrator, so the hooks later read what
    // the service stored. A failed ASSERT here leaves only this helper: the test is marked failed,
    // but its caller still runs on.
    ShareRequest req;
    SharingRecord s;
    s.ResourceType = "note";
    s.ResourceID = id;
    s.PrincipalType = "user";
    s.PrincipalID = userID;
    s.Permission = level;
    req.Shares.push_back(s);
    auto out = NewSharingService().CreateOrUpdateShares(As(User("root", {"admin"})), "root", req);
    ASSERT_FALSE(out.err) << out.err.Error();
  }
  // Empty text stands for success, so one EXPECT_EQ can check both that a call failed and why. A
  // result that holds false also gives empty text, since only the presence of a value is tested.
  static std::string ErrorOf(const lang::Result<bool>& r) { return r ? std::string() : r.error().Error(); }
  static std::string ErrorOf(const lang::error& e) { return e ? e.Error() : std::string(); }
};

// The order matters: both refusals are checked before the share exists, so the later success can
// only come from the share.
TEST_F(OwnershipTest, ReadingAnotherUsersRecord) {
  const std::string id = Unique("r");
  auto owner = User(Unique("u1"));
  auto reader = User(Unique("u2"));
  Put(id, owner);

  Note plain;
  plain.ID = id;
  EXPECT_EQ(ErrorOf(orm::GetV2(As(reader), &plain)), "invalid data access");
  // Turning sharing on grants nothing by itself; without a stored share the answer is the same as
  // for a plain context.
  Note sharedNoShare;
  sharedNoShare.ID = id;
  EXPECT_EQ(ErrorOf(orm::GetV2(Sharing(reader, "note"), &sharedNoShare)), "invalid data access");

  Share(id, reader->UserID, view);
  Note shared;
  shared.ID = id;
  auto got = orm::GetV2(Sharing(reader, "note"), &shared);
  ASSERT_TRUE(got && *got) << ErrorOf(got);
  // A shared read still reports the original owner, not the reader.
  EXPECT_EQ(shared.GetOwnerID(), owner->UserID);

  Note own;
  own.ID = id;
  EXPECT_TRUE(orm::GetV2(As(owner), &own).value_or(false));
  Note byAdmin;
  byAdmin.ID = id;
  EXPECT_TRUE(orm::GetV2(As(User(Unique("boss"), {"admin"})), &byAdmin).value_or(false));
  // A role other than admin gives no way past the ownership check.
  Note byRoleA;
  byRoleA.ID = id;
  EXPECT_EQ(ErrorOf(orm::GetV2(As(User(Unique("a"), {"a"})), &byRoleA)), "invalid data access");
}

// A record without an owner is readable by any signed-in user here, but its system fields come
// back only when the context asks for them.
TEST_F(OwnershipTest, OwnerlessRecordHidesSystemFieldsUnlessAsked) {
  const std::string id = Unique("free");
  Note n;
  n.ID = id;
  // The tenant gives the record a system field to look for; without it, stripped and kept records
  // would look the same.
  n.SetSystemValue(orm::kSystemTenantID, "t1");
  ASSERT_FALSE(orm::Create(Direct(), &n));
  EXPECT_EQ(n.GetOwnerID(), "");

  struct Case {
    const char* name;
    bool keep;
    bool wantSystem;
  } cases[] = {{"plain", false, false}, {"keep_system_fields", true, true}};
  for (const auto& c : cases) {
    Note got;
    got.ID = id;
    orm::ContextRef ctx = As(User(Unique("reader")));
    if (c.keep) ctx->SetValue(orm::kKeepSystemFields, true);
    auto r = orm::GetV2(ctx, &got);
    ASSERT_TRUE(r && *r) << c.name << ": " << ErrorOf(r);
    // The comparison yields whether the tenant survived: false for the plain row, true for the row
    // that keeps system fields.
    EXPECT_EQ(got.GetSystemString(orm::kSystemTenantID) == "t1", c.wantSystem) << c.name;
  }
}

TEST_F(OwnershipTest, OwnerOfNewRecords) {
  auto u = User(Unique("u"));
  Note saved;
  saved.ID = Unique("saved");
  ASSERT_FALSE(orm::Save(As(u), &saved));
  // Reading back with direct access checks the owner that was stored, not just the one set on the
  // object in memory.
  Note back;
  back.ID = saved.ID;
  ASSERT_TRUE(orm::GetV2(Direct(), &back).value_or(false));
  EXPECT_EQ(back.GetOwnerID(), u->UserID);

  Note refused;
  refused.ID = Unique("refused");
  orm::ContextRef ctx = As(u);
  // With the flag explicitly false, a save without an owner is refused instead of being assigned
  // to the caller.
  ctx->SetValue(orm::kAssignToCurrentUserIfNotExists, false);
  EXPECT_EQ(ErrorOf(orm::Save(ctx, &refused)), "missing tenant and user info");

  Note byAdmin;
  byAdmin.ID = Unique("admin");
  ASSERT_FALSE(orm::Create(As(User(Unique("boss"), {"admin"})), &byAdmin));
  // This relies on Unique giving the same text for the same name within one test.
  EXPECT_EQ(byAdmin.GetOwnerID(), Unique("boss"));
  Note claimed;
  claimed.ID = Unique("claimed");
  // An owner set by the caller is not honoured on create: the hook replaces "someone-else" with
  // the id of the user in the context.
  claimed.SetOwnerID("someone-else");
  ASSERT_FALSE(orm::Create(As(u), &claimed));
  EXPECT_EQ(claimed.GetOwnerID(), u->UserID);

  // A context with neither a user nor direct access cannot create records at all.
  Note anonymous;
  anonymous.ID = Unique("anon");
  EXPECT_EQ(ErrorOf(orm::Create(orm::NewContext(), &anonymous)), "invalid user info");
}

TEST_F(OwnershipTest, SharesGrantReadUpdateButNeverDelete) {
  auto owner = User(Unique("owner"));
  // Each row gives a share level and what it should allow. Reading starts at view and updating at
  // edit, so comment allows the first but not the second.
  struct Case {
    const char* name;
    SharingPermission level;
    bool read;
    bool update;
  } cases[] = {{"none", none, false, false}, {"view", view, true, false}, {"comment", comment, true, false},
               {"edit", edit, true, true},   {"all", all, true, true}};
  for (const auto& c : cases) {
    // Each row has its own record and user, so a share made for one level cannot affect the next.
    const std::string id = Unique(std::string("doc-") + c.name);
    auto user = User(Unique(std::string("user-") + c.name));
    Put(id, owner);
    Share(id, user->UserID, c.level);

    Note read;
    read.ID = id;
    EXPECT_EQ(orm::GetV2(Sharing(user, "note"), &read).has_value(), c.read) << c.name;
    Note changed;
    changed.ID = id;
    changed.Name = "changed";
    lang::error err = orm::Update(Sharing(user, "note"), &changed);
    // The negated error is true on success, so it compares directly with the expected flag.
    EXPECT_EQ(!err, c.update) << c.name << ": " << ErrorOf(err);
    if (c.update) {
      // An editor who is not the owner must not take the record over by updating it.
      EXPECT_EQ(changed.GetOwnerID(), owner->UserID) << c.name;
    }
    // The delete comes last in the row because it would remove the record the other checks need.
    // It is refused even at level all.
    Note removed;
    removed.ID = id;
    EXPECT_EQ(ErrorOf(orm::Delete(Sharing(user, "note"), &removed)), "invalid data access") << c.name;
  }
  const std::string id = Unique("mine");
  Put(id, owner);
  Note mine;
  mine.ID = id;
  EXPECT_FALSE(orm::Delete(As(owner), &mine));
  // A second record is needed, as the owner's delete has already removed the first.
  const std::string other = Unique("admins");
  Put(other, owner);
  Note byAdmin;
  byAdmin.ID = other;
  EXPECT_FALSE(orm::Delete(As(User(Unique("boss"), {"admin"})), &byAdmin));
}

// What the filters up to priority 10 left on the builder, read by a hook
// that runs right after them (the backend simplifies the tree before
// translating it) and ends the search there.
struct AddedClause {
  // The two counts are taken at the root of the query. The remaining filter members describe the
  // first filter clause; should, field, op, value and minimumShouldMatch describe the single must
  // clause and keep their defaults when there is not exactly one.
  size_t filter = 0;
  std::string filterField, filterValue;
  size_t must = 0;
  size_t should = 0;
  std::string field, op, value;
  bool minimumShouldMatch = false;
};
// Tells the capturing hook where to write. The hook stays registered for the rest of the process,
// so null is what lets ordinary searches through; being thread-local, it works only if hooks run
// on the thread that started the search.
thread_local AddedClause* capture = nullptr;

// Runs a search for the model under the given context and returns the clauses the hooks added. The
// query starts empty, so each clause counted was put there by a hook.
template <class Model = Note>
AddedClause CaptureSearch(const orm::ContextRef& ctx) {
  // A static in a template exists once per Model, so each model used registers its own hook. They
  // all write through the same capture pointer.
  static std::once_flag once;
  std::call_once(once, [] {
    orm::RegisterSearchOperationHook(
        11,
        [](const orm::ContextRef&, std::string_view, orm::QueryBuilder* qb) -> lang::error {
          // Without this check, searches that need real results, such as those of SearchIDs, would
          // end with the "captured" error.
          if (!capture) return nullptr;
          const auto& filter = qb->Root()->FilterClauses;
          capture->filter = filter.size();
          if (!filter.empty()) {
            capture->filterField = filter[0]->Field;
            capture->filterValue = filter[0]->Value.AsString();
          }
          const auto& must = qb->Root()->MustClauses;
          capture->must = must.size();
          // An administrator's search has no must clause, so the hook stops here before must[0] is
          // touched.
          if (must.size() != 1) return lang::NewError("captured");
          const orm::ClauseRef& v = must[0];
          capture->should = v->ShouldClauses.size();
          capture->minimumShouldMatch = v->Parameters && v->Parameters->Has("minimum_should_match");
          if (!v->ShouldClauses.empty()) {
            capture->field = v->ShouldClauses[0]->Field;
            capture->op = v->ShouldClauses[0]->Operator;
            capture->value = v->ShouldClauses[0]->Value.AsString();
          }
          return lang::NewError("captured");
        },
        {orm::kOpSearch});
  });
  AddedClause got;
  capture = &got;
  orm::QueryBuilder qb = orm::NewQuery();
  // The model travels in the context, where the token filter looks to decide whether it applies.
  auto r = orm::SearchV2(orm::WithModel(ctx, Model{}), &qb);
  // Cleared before anything else happens, because it points at a local that is gone once this
  // function returns.
  capture = nullptr;
  // The capturing hook ends the search before the store is asked.
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().Error(), "captured");
  }
  return got;
}

// The owner restriction arrives as one must clause wrapping a should list. For a user without
// shares that list holds one term, the owner id; an administrator gets no must clause.
TEST_F(OwnershipTest, SearchFilterOfUsersAndAdministrators) {
  auto user = User(Unique("u"));
  AddedClause v = CaptureSearch(As(user));
  EXPECT_EQ(v.must, 1u);
  EXPECT_EQ(v.should, 1u);
  EXPECT_EQ(v.field, "_system.owner_id");
  EXPECT_EQ(v.op, orm::kTerm);
  EXPECT_EQ(v.value, user->UserID);
  EXPECT_FALSE(v.minimumShouldMatch);

  AddedClause shared = CaptureSearch(Sharing(user, "note"));
  EXPECT_EQ(shared.should, 1u) << "no shares: the owner term alone";

  EXPECT_EQ(CaptureSearch(As(User(Unique("boss"), {"admin"}))).must, 0u);
}

// Stands in for the API-token record type, whose searches show only the
// caller's own records.
struct Token : orm::ORMObjectBase {
  std::string Name;
};
DESCRIBE_RECORD(Token, BASES(orm::ORMObjectBase), (Name, R"(json:"name,omitempty")"));

// The token filter is a filter clause of its own, separate from the ownership must clause. For an
// administrator the counts are therefore filter 1 and must 0.
TEST_F(OwnershipTest, TokenSearchesKeepTheOwnerFilterForAdministrators) {
  RegisterTokenOwnerFilter<Token>();
  auto admin = User(Unique("boss"), {"admin"});
  AddedClause tokens = CaptureSearch<Token>(As(admin));
  EXPECT_EQ(tokens.filter, 1u);
  EXPECT_EQ(tokens.filterField, "_system.owner_id");
  EXPECT_EQ(tokens.filterValue, admin->UserID);
  EXPECT_EQ(tokens.must, 0u);
  // The same administrator searching notes gets no filter, which shows that the model type decides
  // and not the role.
  EXPECT_EQ(CaptureSearch<Note>(As(admin)).filter, 0u);
  orm::ContextRef direct = As(admin);
  // Direct read access switches the token filter off, even for the token type.
  direct->DirectReadAccess();
  EXPECT_EQ(CaptureSearch<Token>(direct).filter, 0u);
}

// Searches through the hooks of the given context and returns the ids found, sorted so that tests
// can compare whole lists without depending on hit order.
std::vector<std::string> SearchIDs(const orm::ContextRef& ctx, std::vector<std::string> within) {
  orm::QueryBuilder qb = orm::NewQuery();
  // Limiting the query to the test's own ids keeps records of other tests out of the result. At
  // most 100 hits come back.
  qb.Filter(orm::TermsQuery("id", within)).Size(100);
  std::vector<Note> notes;
  auto r = elastic::SearchV2WithResultItemMapper(orm::WithModel(ctx, Note{}), &notes, &qb);
  EXPECT_TRUE(r) << r.error().Error();
  std::vector<std::string> ids;
  for (const auto& n : notes) ids.push_back(n.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Checks how a denied folder weighs against ownership and a direct share. Of the three records in
// /a/, y belongs to someone else, mineInside is lost although the user owns it, and x survives
// through its own view share; mineOutside lies in /b/ and is found by ownership.
TEST_F(OwnershipTest, DeniedFolderExcludesAllButTheAllowedRecord) {
  auto other = User(Unique("other"));
  auto user = User(Unique("me"));
  const std::string x = Unique("x"), y = Unique("y"), mineInside = Unique("z"), mineOutside = Unique("w");
  Put(x, other, "/a/");
  Put(y, other, "/a/");
  Put(mineInside, user, "/a/");
  Put(mineOutside, user, "/b/");

  ShareRequest req;
  SharingRecord folder;
  folder.ResourceType = "note";
  folder.ResourceID = Unique("folder-a");
  folder.ResourceIsFolder = true;
  folder.ResourceFullPath = "/a/";
  folder.PrincipalType = "user";
  folder.PrincipalID = user->UserID;
  // Level none on a folder is a denial that reaches the records below its path, not merely the
  // lack of a grant.
  folder.Permission = none;
  SharingRecord doc;
  doc.ResourceType = "note";
  doc.ResourceID = x;
  // The parent path ties the document share to the denied folder.
  doc.ResourceParentPath = "/a/";
  doc.PrincipalType = "user";
  doc.PrincipalID = user->UserID;
  doc.Permission = view;
  req.Shares = {folder, doc};
  auto out = NewSharingService().CreateOrUpdateShares(As(User("root", {"admin"})), "root", req);
  ASSERT_FALSE(out.err) << out.err.Error();

  orm::ContextRef ctx = As(user);
  ctx->SetValue(kSharingEnabled, true);
  ctx->SetValue(kSharingResourceType, "note");
  // Sharing does not use this helper flag by default, so the context is built by hand with
  // inherited rules switched on.
  ctx->SetValue(kSharingCheckingInheritedRulesEnabled, true);
  std::vector<std::string> want{mineOutside, x};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SearchIDs(ctx, {x, y, mineInside, mineOutside}), want);
}

// The query names both records, yet user b may delete only their own: the ownership filter narrows
// a delete by query as it does a search.
TEST_F(OwnershipTest, DeleteByQueryLeavesOtherUsersRecords) {
  auto a = User(Unique("a"));
  auto b = User(Unique("b"));
  const std::string ofA = Unique("of-a"), ofB = Unique("of-b");
  Put(ofA, a);
  Put(ofB, b);
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermsQuery("id", std::vector<std::string>{ofA, ofB}));
  orm::ContextRef ctx = orm::WithModel(As(b), Note{});
  auto r = orm::DeleteByQuery(ctx, &qb);
  ASSERT_TRUE(r) << r.error().Error();
  (void)Engine("POST", std::string("/") + testing::kIndexPrefix + "note/_refresh");
  // Direct access sees records of both users, so finding ofA alone proves that ofB was deleted and
  // ofA was spared.
  EXPECT_EQ(SearchIDs(Direct(), {ofA, ofB}), std::vector<std::string>{ofA});
}

// The audit records of the user, their actions in time order, waiting up to
// a generous bound for `want` of them to be searchable.
std::vector<event::Audit> AuditsOf(const std::string& userID, size_t want) {
  std::vector<event::Audit> audits;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The body runs at least once and repeats every 50 ms. When the deadline passes, whatever was
  // found is returned, so a missing record shows up as a failed size check in the caller and not
  // as a hang.
  do {
    (void)StoreTest::Engine("POST", std::string("/") + testing::kIndexPrefix + "audit-logs/_refresh");
    orm::QueryBuilder qb = orm::NewQuery();
    qb.Filter(orm::TermQuery("metadata.user_id", userID)).Size(100).SortBy(orm::Sort{"timestamp", std::string(orm::kAsc)});
    // Each attempt starts from an empty list, so hits of an earlier round are not counted twice.
    audits.clear();
    orm::ContextRef ctx = orm::NewContext();
    // Direct access keeps the ownership filter from hiding the audit records from a context that
    // has no user.
    ctx->DirectAccess();
    (void)elastic::SearchV2WithResultItemMapper(orm::WithModel(ctx, event::Audit{}), &audits, &qb);
    if (audits.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return audits;
}

// Makes four changes to one record and expects one audit entry for each, in that order.
TEST_F(OwnershipTest, EveryChangeOfAUserIsAudited) {
  auto u = User(Unique("audited"));
  const std::string id = Unique("audited-note");
  Note n;
  n.ID = id;
  ASSERT_FALSE(orm::Create(As(u), &n));
  n.Name = "updated";
  ASSERT_FALSE(orm::Update(As(u), &n));
  n.Name = "saved";
  // The note already exists at this point, so the save is audited as "orm.update" and the expected
  // list holds that action twice.
  ASSERT_FALSE(orm::Save(As(u), &n));
  ASSERT_FALSE(orm::Delete(As(u), &n));

  auto audits = AuditsOf(u->UserID, 4);
  std::vector<std::string> actions;
  for (const auto& a : audits) {
    actions.push_back(a.Metadata.Action);
    EXPECT_EQ(a.Metadata.Group, std::string(testing::kIndexPrefix) + "note");
    EXPECT_EQ(a.Metadata.Category, "data");
    EXPECT_EQ(a.Metadata.Outcome, "success");
    EXPECT_EQ(a.GetOwnerID(), u->UserID);
    // A missing field falls back to a default value, so the comparison fails instead of reading an
    // empty result.
    EXPECT_EQ(a.Fields.GetValue("resource_id").value_or(lang::Value()).AsString(), id);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"orm.create", "orm.update", "orm.update", "orm.delete"}));
}

TEST_F(OwnershipTest, DirectAccessIsNotAudited) {
  // The user is in the request context, but the context is marked direct.
  auto u = User(Unique("direct"));
  Note n;
  n.ID = Unique("direct-note");
  orm::ContextRef ctx = As(u);
  ctx->DirectAccess();
  ASSERT_FALSE(orm::Create(ctx, &n));
  ASSERT_FALSE(orm::Save(ctx, &n));
  ASSERT_FALSE(orm::Delete(ctx, &n));
  // A later audited change of the same user proves the earlier ones had time to land.
  Note marker;
  marker.ID = Unique("marker");
  ASSERT_FALSE(orm::Create(As(u), &marker));
  auto audits = AuditsOf(u->UserID, 1);
  // Had the direct changes been audited, more than one record could appear here. The exact count
  // and the marker's id together rule that out.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Fields.GetValue("resource_id").value_or(lang::Value()).AsString(), marker.ID);
}

// Drops the audit index and then makes an ordinary change, which must still succeed and be
// audited. This takes the repair path: the failed save, the re-created schemas and the second
// save.
TEST_F(OwnershipTest, MissingAuditIndexIsRecreated) {
  auto deleted = Engine("DELETE", std::string("/") + testing::kIndexPrefix + "audit-logs");
  ASSERT_EQ(deleted.first, 200) << deleted.second;
  auto u = User(Unique("repair"));
  Note n;
  n.ID = Unique("repair-note");
  ASSERT_FALSE(orm::Create(As(u), &n));
  auto audits = AuditsOf(u->UserID, 1);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Metadata.Action, "orm.create");
  // Reading the mapping answers 200 only if the index exists again.
  EXPECT_EQ(Engine("GET", std::string("/") + testing::kIndexPrefix + "audit-logs/_mapping").first, 200);
}

// The mixed-case first row shows that letter case is ignored. An unrelated error such as a version
// conflict must not trigger a repair, and no error at all counts as not missing.
TEST(AuditSchemaError, RecognisesMissingIndexTexts) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"Index_Not_Found_Exception: no such index", true},
               {"SQL: no such table audit", true},
               {"resource_not_found_exception", true},
               {"version conflict", false}};
  for (const auto& c : cases) EXPECT_EQ(isMissingAuditSchemaError(lang::NewError(c.text)), c.want) << c.text;
  EXPECT_FALSE(isMissingAuditSchemaError(nullptr));
}

}  // namespace
}  // namespace framework::core::security
