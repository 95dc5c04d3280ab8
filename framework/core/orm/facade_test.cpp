/*
 * Exercises the storage facade against an in-memory backend that keeps records as JSON text and
 * logs the calls it receives. The fixture empties the process-wide registries and registers a
 * fresh backend around a test, so hooks from one test do not reach the next. A test typically
 * seeds the backend directly or through Save, runs facade operations, then checks the stored copy,
 * the call log and what its hooks recorded. Contexts carry the per-call switches in, and the
 * facade leaves flags in them that some tests read afterwards. FailNext makes one named backend
 * call return a chosen error, to show how the facade passes it on.
 */
#include "framework/core/orm/facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/memory_backend_test.h"

namespace framework::core::orm {
namespace {

// Nested inside Note so that a partial update can change one inner entry (city) while the test
// checks that its sibling (street) survives.
struct HomeAddress {
  std::string City;
  std::string Street;
};
DESCRIBE_RECORD(HomeAddress, NO_BASES, (City, R"(json:"city")"), (Street, R"(json:"street")"));

struct Note : ORMObjectBase {
  std::string Title;
  std::string Status;
  HomeAddress Home;
};
// Partial-update maps and query conditions address fields by these JSON names, such as "title" or
// "status", not by the member names.
DESCRIBE_RECORD(Note, BASES(ORMObjectBase),
  (Title,  R"(json:"title")"),
  (Status, R"(json:"status")"),
  (Home,   R"(json:"home")"));

// A second record type, needed to observe the order in which schemas are prepared and where a
// failure stops.
struct Other : ORMObjectBase {
  int N = 0;
};
DESCRIBE_RECORD(Other, BASES(ORMObjectBase), (N, R"(json:"n")"));

// Both instants lie far in the past, so a time taken from the clock differs from them and compares
// greater.
const lang::Time kT1 = lang::Time(std::chrono::seconds(1000));
const lang::Time kT2 = lang::Time(std::chrono::seconds(2000));

class FacadeTest : public ::testing::Test {
 protected:
  // The reset has to come first: Register throws on a name that is already taken, and "memory" is
  // registered anew for each test.
  void SetUp() override {
    internal::ResetRegistriesForTest();
    backend_ = std::make_shared<testing::MemoryORM>();
    Register("memory", backend_);
  }
  // Hooks hold pointers and references to a test's local variables, so they must not stay
  // registered for a later operation to run.
  void TearDown() override { internal::ResetRegistriesForTest(); }

  // A stored note "n1" owned by "owner", created at kT1.
  void StoreNote() {
    Note n;
    n.ID = "n1";
    n.Title = "stored";
    n.Status = "open";
    n.Home = {"Oslo", "Main 1"};
    n.Created = kT1;
    n.Updated = kT1;
    n.SetOwnerID("owner");
    // Put bypasses the facade, so no hooks run and the times and owner are stored exactly as set
    // above.
    backend_->Put("note", "n1", *lang::json::Encode(n));
  }
  Note Load(const std::string& id) {
    Note n;
    // EXPECT is used here because a fatal gtest assertion cannot appear in a function that returns
    // a value.
    lang::error err = lang::json::Decode(backend_->Stored("note", id), n);
    EXPECT_EQ(err, nullptr) << id;
    return n;
  }
  // Compares whole log entries of the form "operation:id", such as "delete:mine". It says nothing
  // about the order or number of calls.
  bool Called(const std::string& call) {
    auto calls = backend_->Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::shared_ptr<testing::MemoryORM> backend_;
};

// A hook that appends its name to `log` and passes everything on.
HookFunc Recorder(std::vector<std::string>* log, std::string name) {
  // The hook keeps a raw pointer, so the log must outlive every operation that runs it. Handing
  // back the same context and record with a null error lets the chain continue.
  return [log, name](const ContextRef& ctx, std::string_view, const RecordRef& r) {
    log->push_back(name);
    return HookResult{ctx, r, nullptr};
  };
}

// A plain TEST, because the fixture would register a backend and the panic could not occur.
TEST(FacadeRegistryTest, NoBackendPanics) {
  internal::ResetRegistriesForTest();
  Note n;
  n.ID = "x";
  try {
    (void)Get(&n);
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "ORM handler is not registered");
  }
  // Argument checks come first.
  n.ID.clear();
  // No backend is registered here, so looking one up before checking the ID would have thrown
  // instead of returning an error.
  EXPECT_EQ(GetV2(nullptr, &n).error().Error(), "id was not found");
}

// Registering a second backend takes over all traffic, yet the first name stays taken: "memory" is
// refused even though it is no longer active.
TEST_F(FacadeTest, LastRegisteredBackendServesAndNamesAreUnique) {
  auto second = std::make_shared<testing::MemoryORM>();
  Register("second", second);
  Note n;
  n.ID = "a";
  ASSERT_EQ(Save(nullptr, &n), nullptr);
  EXPECT_NE(second->Stored("note", "a"), "");
  EXPECT_EQ(backend_->Stored("note", "a"), "");
  try {
    Register("memory", std::make_shared<testing::MemoryORM>());
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "ORM handler with same name: memory already exists");
  }
}

TEST_F(FacadeTest, HooksRunInAscendingPriorityThenRegistrationOrder) {
  std::vector<std::string> log;
  RegisterDataOperationPreHook(10, Recorder(&log, "10 first"), {kOpSave});
  RegisterDataOperationPreHook(9999, Recorder(&log, "9999"), {kOpSave, kOpCreate});
  RegisterDataOperationPreHook(10, Recorder(&log, "10 second"), {kOpSave});
  RegisterDataOperationPreHook(9, Recorder(&log, "9"), {kOpSave});
  RegisterDataOperationPostHook(1, Recorder(&log, "post"), {kOpSave});
  Note n;
  n.ID = "a";
  ASSERT_EQ(Save(nullptr, &n), nullptr);
  // Registered as 10, 9999, 10, 9, the pre-hooks run as 9, 10 first, 10 second, 9999. The
  // post-hook has priority 1 but still comes last, since priorities order hooks only within their
  // own phase.
  EXPECT_EQ(log, (std::vector<std::string>{"9", "10 first", "10 second", "9999", "post"}));
  log.clear();
  Note created;
  ASSERT_EQ(Create(nullptr, &created), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"9999"}));  // one entry per operation named
}

TEST_F(FacadeTest, PreHookMayReplaceTheRecordAndStopsAtTheFirstError) {
  auto replacement = std::make_shared<Note>();
  replacement->ID = "other";
  replacement->Title = "from hook";
  RegisterDataOperationPreHook(1, [replacement](const ContextRef& ctx, std::string_view, const RecordRef&) {
    // The returned record takes the caller's place for the rest of the call: the backend writes
    // "other", nothing is stored under "mine", and the post-hook below sees the replacement's
    // title.
    return HookResult{ctx, RecordRef(replacement), nullptr};
  }, {kOpSave});
  std::vector<std::string> log;
  RegisterDataOperationPostHook(1, [&log](const ContextRef& ctx, std::string_view, const RecordRef& r) {
    log.push_back(r.As<Note>()->Title);
    return HookResult{ctx, RecordRef(), nullptr};  // what a post-hook hands back is not used
  }, {kOpSave});
  Note n;
  n.ID = "mine";
  ASSERT_EQ(Save(nullptr, &n), nullptr);
  EXPECT_EQ(Load("other").Title, "from hook");
  EXPECT_EQ(backend_->Stored("note", "mine"), "");
  EXPECT_EQ(log, (std::vector<std::string>{"from hook"}));

  lang::error refused = lang::NewError("refused");
  RegisterDataOperationPreHook(0, [refused](const ContextRef& ctx, std::string_view, const RecordRef& r) {
    return HookResult{ctx, r, refused};
  }, {kOpDelete});
  RegisterDataOperationPreHook(5, Recorder(&log, "after"), {kOpDelete});
  ContextRef ctx = NewContext();
  // "mine" was never stored, so with the existence check on, Delete would end with its not-found
  // error and the test would not show the hook's refusal.
  ctx->SetValue(kCheckExistsBeforeDelete, false);
  EXPECT_EQ(Delete(ctx, &n), refused);
  EXPECT_FALSE(Called("delete:mine"));
  // The one entry is still "from hook" from the save above; the hook with priority 5 did not run
  // after the one with priority 0 failed.
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(FacadeTest, GetV2) {
  std::vector<std::string> log;
  RegisterDataOperationPreHook(1, Recorder(&log, "pre"), {kOpGet});
  RegisterDataOperationPostHook(1, Recorder(&log, "post"), {kOpGet});
  Note empty;
  EXPECT_EQ(GetV2(nullptr, &empty).error().Error(), "id was not found");
  // The empty ID is refused before the pre-hooks run.
  EXPECT_TRUE(log.empty());

  Note missing;
  missing.ID = "nope";
  auto found = GetV2(nullptr, &missing);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // A miss is a successful result holding false, and the post-hooks are skipped because there is
  // no record to show them.
  EXPECT_EQ(log, (std::vector<std::string>{"pre"}));

  StoreNote();
  Note n;
  n.ID = "n1";
  log.clear();
  found = GetV2(nullptr, &n);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(n.Title, "stored");
  EXPECT_EQ(log, (std::vector<std::string>{"pre", "post"}));

  ContextRef ctx = NewContext();
  ASSERT_TRUE(GetWithSystemFields(ctx, &n));
  // The flag is set on the caller's own context, so it remains visible, and in force, after the
  // call.
  EXPECT_TRUE(ctx->GetBool(kKeepSystemFields, false));
}

TEST_F(FacadeTest, CreateFillsIdentifierAndTimes) {
  Note n;
  n.Created = kT1;  // replaced
  ASSERT_EQ(Create(nullptr, &n), nullptr);
  EXPECT_EQ(n.ID.size(), 20u);
  ASSERT_TRUE(n.Created && n.Updated);
  EXPECT_EQ(*n.Created, *n.Updated);
  EXPECT_NE(*n.Created, kT1);
  // The generated values are written into the caller's object as well as the stored copy, so both
  // must agree.
  EXPECT_EQ(Load(n.ID).Created, n.Created);

  Note keep;
  keep.ID = "given";
  ASSERT_EQ(Create(nullptr, &keep), nullptr);
  EXPECT_EQ(keep.ID, "given");
  Note* none = nullptr;
  EXPECT_EQ(Create(nullptr, none).Error(), "only point of object is allowed");
}

TEST_F(FacadeTest, SaveUpdateUpsertOfANewRecord) {
  Note none_id;
  EXPECT_EQ(Save(nullptr, &none_id).Error(), "id was not found");

  Note n;
  n.ID = "new";
  ASSERT_EQ(Save(nullptr, &n), nullptr);
  ASSERT_TRUE(n.Created && n.Updated);
  EXPECT_EQ(*n.Created, *n.Updated);

  Note u;
  u.ID = "new2";
  // Update insists on a stored record and writes nothing without one, whereas Save above created
  // it and Upsert below does so too.
  EXPECT_EQ(Update(nullptr, &u).Error(), "failed to update, object was not found");
  EXPECT_EQ(backend_->Stored("note", "new2"), "");
  ContextRef ctx = NewContext();
  ASSERT_EQ(Upsert(ctx, &u), nullptr);
  EXPECT_NE(backend_->Stored("note", "new2"), "");
  EXPECT_TRUE(ctx->GetBool(kAssignToCurrentUserIfNotExists, false));
  // Upsert reaches the backend as an update, not as a save or create, so the backend's update must
  // accept an ID it does not hold.
  EXPECT_TRUE(Called("update:new2"));
  EXPECT_FALSE(u.Created.has_value());  // only save fills a missing Created

  Note* null_note = nullptr;
  // These four share one signature and one error text for a null record. Create is left out
  // because its text differs.
  for (auto* op : {&Update, &Save, &Upsert, &Delete}) {
    EXPECT_EQ((*op)(nullptr, null_note).Error(), "only non-nil pointer to object is allowed");
  }
}

TEST_F(FacadeTest, UpdateKeepsStoredSystemFieldsAndCreated) {
  StoreNote();
  Note n;
  n.ID = "n1";
  n.Title = "changed";
  n.Created = kT2;
  n.SetOwnerID("intruder");
  n.SetSystemValue("tenant_id", "t");
  // The caller's record tries to change the creation time and the owner and to add a tenant. The
  // stored copy wins on all three: Created returns to kT1, the owner stays "owner", and
  // "tenant_id", which the stored copy lacks, is dropped.
  ContextRef ctx = NewContext();
  ASSERT_EQ(Update(ctx, &n), nullptr);
  Note stored = Load("n1");
  EXPECT_EQ(stored.Title, "changed");
  EXPECT_EQ(stored.Created, kT1);
  EXPECT_EQ(stored.GetOwnerID(), "owner");
  EXPECT_EQ(stored.GetSystemString("tenant_id"), "");
  ASSERT_TRUE(stored.Updated);
  EXPECT_GT(*stored.Updated, kT2);
  EXPECT_TRUE(ctx->GetBool(kKeepSystemFields, false));

  // Updated as the caller set it, when asked.
  n.Updated = kT2;
  ContextRef keep = NewContext();
  // With the existence check and the merge both off, the caller's record goes to the backend
  // without a stored copy being read. The first flag then leaves Updated at kT2 instead of the
  // current time.
  keep->SetValue(kNotAutoUpdateUpdatedField, true);
  keep->SetValue(kCheckExistsBeforeUpdate, false);
  keep->SetValue(kMergePartialFieldsBeforeUpdate, false);
  ASSERT_EQ(Update(keep, &n), nullptr);
  EXPECT_EQ(Load("n1").Updated, kT2);
}

TEST_F(FacadeTest, PartialUpdateChangesOneNestedEntry) {
  StoreNote();
  Note n;
  n.ID = "n1";
  n.Title = "caller";
  n.Status = "closed";
  n.Home = {"Oslo", "Main 1"};
  // The title in the map wins over both "stored" and the caller's "caller". The nested map
  // replaces city alone, so the result is Bergen with the street still "Main 1".
  lang::Map changes{{"title", "partial"}, {"home", lang::Value(lang::Map{{"city", "Bergen"}})}, {"status", lang::Value()}};
  ASSERT_EQ(UpdatePartialFields(nullptr, &n, changes), nullptr);
  Note stored = Load("n1");
  EXPECT_EQ(stored.Title, "partial");
  EXPECT_EQ(stored.Home.City, "Bergen");
  EXPECT_EQ(stored.Home.Street, "Main 1");
  EXPECT_EQ(stored.Status, "");  // null resets the field
  EXPECT_EQ(stored.GetOwnerID(), "owner");

  // An empty map behaves as Update.
  Note plain;
  plain.ID = "n1";
  plain.Title = "whole";
  ASSERT_EQ(UpdatePartialFields(nullptr, &plain, {}), nullptr);
  EXPECT_EQ(Load("n1").Title, "whole");
  // Without named fields the whole record is replaced, so the unset address is stored empty, while
  // Created is still taken from the stored copy.
  EXPECT_EQ(Load("n1").Home.City, "");
  EXPECT_EQ(Load("n1").Created, kT1);

  Note missing;
  missing.ID = "missing";
  EXPECT_EQ(UpdatePartialFields(nullptr, &missing, changes).Error(), "failed to update, object was not found");
}

TEST_F(FacadeTest, UpdateWithoutReadingTheStoredCopy) {
  Note n;
  n.ID = "never";
  ContextRef ctx = NewContext();
  ctx->SetValue(kCheckExistsBeforeUpdate, false);
  ctx->SetValue(kMergePartialFieldsBeforeUpdate, false);
  ASSERT_EQ(Update(ctx, &n), nullptr);
  // The full log is compared to prove that no get came before the update. That is also why the
  // record need not exist.
  EXPECT_EQ(backend_->Calls(), (std::vector<std::string>{"update:never"}));
  // The flag stays unset here, while an Update that reads the stored copy leaves it set.
  EXPECT_FALSE(ctx->GetBool(kKeepSystemFields, false));
}

TEST_F(FacadeTest, Delete) {
  Note missing;
  missing.ID = "missing";
  EXPECT_EQ(Delete(nullptr, &missing).Error(), "failed to delete, object was not found");
  EXPECT_FALSE(Called("delete:missing"));

  ContextRef unchecked = NewContext();
  unchecked->SetValue(kCheckExistsBeforeDelete, false);
  ASSERT_EQ(Delete(unchecked, &missing), nullptr);
  EXPECT_TRUE(Called("delete:missing"));

  // The stored copy's system fields reach the delete hooks.
  StoreNote();
  std::string owner_seen;
  RegisterDataOperationPostHook(9999, [&owner_seen](const ContextRef& ctx, std::string_view, const RecordRef& r) {
    // The caller's record below holds just an ID, so the owner seen here can come only from the
    // stored copy read before the delete.
    owner_seen = GetOwnerID(r);
    return HookResult{ctx, r, nullptr};
  }, {kOpDelete});
  Note n;
  n.ID = "n1";
  ContextRef ctx = NewContext();
  ASSERT_EQ(Delete(ctx, &n), nullptr);
  EXPECT_EQ(owner_seen, "owner");
  EXPECT_EQ(backend_->Stored("note", "n1"), "");
  EXPECT_TRUE(ctx->GetBool(kKeepSystemFields, false));
}

TEST_F(FacadeTest, RequestContextFlagWins) {
  Note missing;
  missing.ID = "missing";
  // The parent context says false and the context itself true. The delete succeeds because the
  // parent's value is used; with true, the absent record would give the not-found error.
  ContextRef ctx = NewContextWithParent(WithParaKeyValue(lang::Background(), kCheckExistsBeforeDelete, false));
  ctx->SetValue(kCheckExistsBeforeDelete, true);
  ASSERT_EQ(Delete(ctx, &missing), nullptr);
  EXPECT_TRUE(Called("delete:missing"));
}

TEST_F(FacadeTest, NotFoundErrorsAreRecognisedThroughBothChains) {
  // The backend now reports a miss as an error instead of as false, and the operations must treat
  // both forms alike.
  backend_->missing_as_error = true;
  Note n;
  n.ID = "fresh";
  ASSERT_EQ(Save(nullptr, &n), nullptr);  // not found, and save may create
  Note u;
  u.ID = "fresh2";
  EXPECT_EQ(Update(nullptr, &u).Error(), "failed to update, object was not found");
  EXPECT_EQ(Delete(nullptr, &u).Error(), "failed to delete, object was not found");

  // Through the Cause chain of a framework error.
  backend_->FailNext("get:fresh3", errors::Wrap(ErrRecordNotFound(), "lookup"));
  Note w;
  w.ID = "fresh3";
  EXPECT_EQ(Delete(nullptr, &w).Error(), "failed to delete, object was not found");

  // Any other error ends the call unchanged, with nothing written.
  lang::error broken = lang::NewError("engine down");
  // Save reads the stored copy first, so a failing get stops it before the write. The count of 1
  // below is the successful save at the top of the test.
  backend_->FailNext("get:fresh", broken);
  EXPECT_EQ(Save(nullptr, &n), broken);
  auto calls = backend_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "save:fresh"), 1);

  EXPECT_FALSE(IsRecordNotFound(lang::NewError("record not found")));  // the text alone is not enough
  // The sentinel sits under two kinds of wrapping, a %w error around a framework error, and the
  // search has to follow both links to reach it.
  EXPECT_TRUE(IsRecordNotFound(lang::Errorf("a: %w", errors::Wrap(ErrRecordNotFound(), "b"))));
}

TEST_F(FacadeTest, GetHookErrorEndsAWrite) {
  StoreNote();
  lang::error denied = lang::NewError("denied");
  // The hook is registered for get, yet it stops an Update: the stored copy is read through the
  // hooked get, so a rule that denies reading also blocks writes that need that read.
  RegisterDataOperationPreHook(1, [denied](const ContextRef& ctx, std::string_view, const RecordRef& r) {
    return HookResult{ctx, r, denied};
  }, {kOpGet});
  Note n;
  n.ID = "n1";
  EXPECT_EQ(Update(nullptr, &n), denied);
  EXPECT_FALSE(Called("update:n1"));
}

TEST_F(FacadeTest, SearchHooks) {
  int i = 0;
  for (const char* status : {"open", "closed", "open"}) {
    Note n;
    n.ID = "s" + std::to_string(i++);
    n.Status = status;
    ASSERT_EQ(Save(nullptr, &n), nullptr);
  }
  RegisterSearchOperationHook(1, [](const ContextRef&, std::string_view, QueryBuilder* qb) {
    // The hook narrows the caller's builder in place. Of s0 open, s1 closed and s2 open, two
    // remain.
    qb->Filter(TermQuery("status", "open"));
    return lang::error();
  }, {kOpSearch, kOpDeleteByQuery});
  // The query builder is given no record type, so Note is named through the context.
  ContextRef ctx = WithModel(NewContext(), Note{});
  QueryBuilder qb = NewQuery();
  auto result = SearchV2(ctx, &qb);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->IsError());
  auto body = lang::json::Parse(result->Payload.AsString());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("hits")->Find("hits")->Size(), 2u);

  lang::error blocked = lang::NewError("blocked");
  RegisterSearchOperationHook(2, [blocked](const ContextRef&, std::string_view, QueryBuilder*) { return blocked; },
                              {kOpSearch});
  QueryBuilder again = NewQuery();
  auto stopped = SearchV2(ctx, &again);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), blocked);
  auto calls = backend_->Calls();
  // The one logged search is the first; the blocking hook ended the second before it reached the
  // backend.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "search"), 1);

  QueryBuilder del = NewQuery();
  auto deleted = DeleteByQuery(ctx, &del);
  ASSERT_TRUE(deleted);
  // The filter hook also covers delete-by-query but the blocking hook does not, so the two open
  // notes are deleted.
  EXPECT_EQ(deleted->Deleted, 2);
}

TEST_F(FacadeTest, LegacyOperations) {
  StoreNote();
  std::vector<std::string> log;
  RegisterDataOperationPreHook(1, Recorder(&log, "pre"), {kOpGet});
  RegisterDataOperationPostHook(1, Recorder(&log, "post"), {kOpGet});
  Note n;
  n.ID = "n1";
  auto found = Get(&n);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(n.Title, "stored");
  // Hooks are registered for get, and the legacy Get found the record without running them.
  EXPECT_TRUE(log.empty());

  Note empty;
  auto none = Get(&empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Error(), "id was not found");
  EXPECT_EQ(dynamic_cast<const errors::_error*>(none.error().get()), nullptr);  // a plain error

  std::vector<Note> list;
  Query q;
  q.Conds = And(Eq("status", "open"));
  auto mapped = SearchWithJSONMapper(&list, q);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Total, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Home.City, "Oslo");

  lang::error down = lang::NewError("down");
  backend_->FailNext("mapper_search", down);
  auto failed = SearchWithJSONMapper(&list, q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), down);

  // Without a query the count covers the type's whole index, which holds one note.
  auto count = Count(&n, std::nullopt);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(GetIndexName(&n), "note");
  auto legacy = Search(&n, q);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Total, 1);
}

TEST_F(FacadeTest, InitSchema) {
  ASSERT_EQ(RegisterSchemaWithIndexName(Note{}, "notes"), nullptr);
  MustRegisterSchemaWithIndexName(Other{}, "others");
  ASSERT_EQ(InitSchema(), nullptr);
  ASSERT_EQ(InitSchema(), nullptr);  // every call goes through the whole list
  EXPECT_EQ(backend_->Schemas(), (std::vector<std::string>{"notes=Note", "others=Other", "notes=Note", "others=Other"}));

  lang::error refused = lang::NewError("refused");
  backend_->FailNext("schema:notes", refused);
  EXPECT_EQ(InitSchema(), refused);
  // The failed attempt adds no entry, so the count stays at the four from the two complete runs.
  EXPECT_EQ(backend_->Schemas().size(), 4u);  // "others" not reached
}

TEST_F(FacadeTest, ConcurrentOperationsWhileHooksAreRegistered) {
  // Hooks run on several threads at once, so the counter is atomic. Relaxed order is enough, as no
  // other data depends on it and the threads are joined before it is read.
  std::atomic<int> hook_runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        Note n;
        // Thread and loop number together make the ID distinct, as in "c2-17", so no thread
        // overwrites a record another one reads back.
        n.ID = "c" + std::to_string(t) + "-" + std::to_string(i);
        n.Title = "x";
        // A fatal assertion here ends just this thread's function, and the other threads carry on.
        ASSERT_EQ(Save(nullptr, &n), nullptr);
        Note back;
        back.ID = n.ID;
        auto found = GetV2(nullptr, &back);
        ASSERT_TRUE(found && *found);
        EXPECT_EQ(back.Title, "x");
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Hooks are added while saves are running. A save works with the hook list as it stood when
    // the call began, so how many hooks the threads' saves run varies.
    RegisterDataOperationPreHook(i, [&hook_runs](const ContextRef& ctx, std::string_view, const RecordRef& r) {
      hook_runs.fetch_add(1, std::memory_order_relaxed);
      return HookResult{ctx, r, nullptr};
    }, {kOpSave});
  }
  for (std::thread& th : threads) th.join();
  Note last;
  last.ID = "last";
  ASSERT_EQ(Save(nullptr, &last), nullptr);
  // The last save starts after all 20 hooks are registered and runs each once, which gives the
  // lower bound. Saves in the threads may add more, so an exact count cannot be expected.
  EXPECT_GE(hook_runs.load(), 20);
}

}  // namespace
}  // namespace framework::core::orm
