/*
 * Tests how permission sets are built, merged from their sources, cached and refreshed, along with
 * the look-ups that walk registered backends. GrantBackend supplies keys and counts its calls,
 * which lets a test tell a cache hit from a rebuild, and ManualClock moves the cache's time
 * without waiting. UserPermissionsTest resets the process-wide backend registry around each test,
 * while permission ids and the version outlive a test; the keys therefore carry a prefix per test.
 * The last test runs registration and cache from several threads at once.
 */
#include "framework/core/security/user_permissions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "framework/core/lang/panic.h"
#include "framework/core/security/backends.h"

namespace framework::core::security {
namespace {

// Grants keys per role and per user id, and counts the calls.
class GrantBackend : public AuthorizationBackend {
 public:
  std::map<std::string, std::vector<PermissionKey>> byRole;
  std::map<std::string, std::vector<PermissionKey>> byUser;
  // Counts both kinds of look-up. A plain int is enough because the tests using this backend run
  // on one thread.
  int calls = 0;
  std::vector<std::string> teamsSeen;

  std::vector<PermissionKey> GetPermissionKeysByRoles(const lang::Context&,
                                                      const std::vector<std::string>& roles) override {
    ++calls;
    std::vector<PermissionKey> out;
    for (const auto& r : roles)
      if (auto it = byRole.find(r); it != byRole.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  std::vector<PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx, const std::string&,
                                                       const std::string& userID, const std::string&) override {
    ++calls;
    if (const auto* teams = ctx.Value(kTeamsContextKey)) teamsSeen = *teams;
    auto it = byUser.find(userID);
    return it == byUser.end() ? std::vector<PermissionKey>{} : it->second;
  }
};

class ManualClock : public lang::Clock {
 public:
  lang::Time now = lang::Time(std::chrono::seconds(1'700'000'000));
  lang::Time Now() override { return now; }
  // Moves the time on instead of blocking.
  void Sleep(lang::Duration d) override { now += d.ToChrono(); }
};

class UserPermissionsTest : public ::testing::Test {
 protected:
  // Reset before and after each test, so that backends left by other tests cannot answer here and
  // none of these stay behind.
  UserPermissionsTest() { internal::ResetBackendsForTest(); }
  ~UserPermissionsTest() override { internal::ResetBackendsForTest(); }

  static UserSessionInfo User(std::string id, std::vector<std::string> roles) {
    UserSessionInfo u;
    u.Provider = "test";
    // Built before the id is moved from on the next line.
    u.Login = "login-" + id;
    u.UserID = std::move(id);
    u.Roles = std::move(roles);
    return u;
  }
};

TEST(UserAssignedPermissionTest, DeniedKeysAreRemoved) {
  PermissionID a = GetOrInitPermissionKey("settest#a/read");
  PermissionID b = GetOrInitPermissionKey("settest#b/read");
  PermissionID other = GetOrInitPermissionKey("settest#other/read");
  auto set = NewUserAssignedPermission({"settest#a/read", "settest#b/read"}, {"settest#b/read"});
  // One row per reason: allowed, denied, never granted, one bad id among good ones, and the empty
  // list, which passes since no id fails.
  struct {
    std::vector<PermissionID> ids;
    bool want;
  } cases[] = {{{a}, true}, {{b}, false}, {{other}, false}, {{a, b}, false}, {{}, true}};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(set->Validate(cases[i].ids), cases[i].want) << "row " << i;
  EXPECT_EQ(set->GetPermissionKeys(), (std::vector<PermissionKey>{"settest#a/read"}));
  EXPECT_FALSE(set->NeedRefresh());
}

TEST(UserAssignedPermissionTest, EmptyAllowedListRefusesEverything) {
  PermissionID a = GetOrInitPermissionKey("settest#a/read");
  auto none = NewUserAssignedPermission({}, {});
  EXPECT_FALSE(none->ValidateFor(a));
  EXPECT_EQ(none->AllowedPermissions, nullptr);
  EXPECT_TRUE(none->GetPermissionKeys().empty());
  EXPECT_TRUE(none->Validate({}));

  // A default user carries no permission set at all, unlike the set above, which exists but allows
  // nothing.
  UserSessionInfo nobody;
  EXPECT_FALSE(nobody.ValidateFor(a)) << "a user without a set validates nothing";
  EXPECT_TRUE(nobody.NeedRefresh());
}

TEST(UserAssignedPermissionTest, KeysFollowRegistrationOrder) {
  // The "z" key is registered first and so gets the lower id. The expected order below is
  // therefore neither alphabetical nor the order of the arguments.
  GetOrInitPermissionKey("ordertest#z/1");
  GetOrInitPermissionKey("ordertest#a/2");
  auto set = NewUserAssignedPermission({"ordertest#a/2", "ordertest#z/1"}, {});
  EXPECT_EQ(set->GetPermissionKeys(), (std::vector<PermissionKey>{"ordertest#z/1", "ordertest#a/2"}));
}

TEST_F(UserPermissionsTest, AdminRoleIsExactName) {
  auto backend = std::make_shared<GrantBackend>();
  // "adm" is the beginning of "admin" and "administrator" goes beyond it, so a match by prefix
  // would show up in the rows below.
  backend->byRole["adm"] = {"admintest#only/adm"};
  RegisterAuthorizationProvider("grant", backend);
  // A key that the backend grants to nobody, so the admin list must come from the registry.
  GetOrInitPermissionKey("admintest#every/key");

  auto admin = GetPermissionKeysByRole({"admin"});
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(*admin, GetAllPermissionKeys());
  EXPECT_EQ(backend->calls, 0) << "admin does not ask the backends";

  struct {
    std::string role;
    std::vector<PermissionKey> want;
  } cases[] = {{"adm", {"admintest#only/adm"}}, {"administrator", {}}, {"", {}}};
  for (const auto& c : cases) {
    auto got = GetPermissionKeysByRole({c.role});
    ASSERT_TRUE(got.has_value()) << c.role;
    EXPECT_EQ(*got, c.want) << c.role;
  }
}

// The fixture has just cleared the registry, so every look-up here meets an empty one.
TEST_F(UserPermissionsTest, NoBackend) {
  auto got = GetPermissionKeysByRole({"editor"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Error(), "no AuthorizationBackend was found");
  EXPECT_THROW(MustGetPermissionKeysByRole({"editor"}), lang::Panic);
  // The admin role is answered without asking a backend, so it works even when there is none.
  EXPECT_NO_THROW(MustGetPermissionKeysByRole({"admin"}));

  UserSessionInfo u = User("nobackend", {"editor"});
  // The role look-up fails here, but the error is swallowed and the user just has no keys.
  EXPECT_TRUE(GetAllPermissionsForUser(&u).empty());
  EXPECT_TRUE(GetAllPermissionsForUser(nullptr).empty());

  lang::Result<FoundUser> found = GetUserByID("x");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Error(), "no AuthenticationBackend was found");
  // Caught by hand because the panic's text is checked, not only its type.
  try {
    MustGetAuthenticationProvider("none");
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "AuthenticationBackend was not found");
  }
}

TEST_F(UserPermissionsTest, KeysMergeLoginRolesAndUser) {
  auto backend = std::make_shared<GrantBackend>();
  backend->byRole["editor"] = {"mergetest#doc/edit", "mergetest#doc/view"};
  // "mergetest#doc/view" comes from the role as well as the user, and must appear once in the
  // result.
  backend->byUser["u1"] = {"mergetest#doc/view", "mergetest#own/x"};
  RegisterAuthorizationProvider("grant", backend);

  UserSessionInfo u = User("u1", {"editor"});
  // Stands for keys granted at login: they reach the merge through the set the user already
  // carries.
  u.UserAssignedPermission = NewUserAssignedPermission({"mergetest#token/granted"}, {});
  u.Set("teams_id", lang::Value::NewList());
  EXPECT_EQ(GetAllPermissionsForUser(&u),
            (std::vector<PermissionKey>{"mergetest#doc/edit", "mergetest#doc/view", "mergetest#own/x",
                                        "mergetest#token/granted"}));
}

TEST_F(UserPermissionsTest, CacheServesUntilVersionMovesOrEntryExpires) {
  auto backend = std::make_shared<GrantBackend>();
  backend->byRole["viewer"] = {"cachetest#doc/view"};
  RegisterAuthorizationProvider("grant", backend);
  ManualClock clock;
  PermissionCache cache(10000, 100, &clock);
  const PermissionID view = GetOrInitPermissionKey("cachetest#doc/view");

  // Each step uses a new user object without a set of its own, so a set that comes back without
  // backend calls can only have come from the cache.
  UserSessionInfo first = User("cacheuser", {"viewer"});
  UserPermissionPtr built = GetUserPermissions(first, &cache);
  EXPECT_TRUE(built->ValidateFor(view));
  const int callsAfterBuild = backend->calls;

  UserSessionInfo second = User("cacheuser", {"viewer"});
  // Compares pointers: the very same set is shared, not an equal copy.
  EXPECT_EQ(GetUserPermissions(second, &cache), built) << "fresh user served from the cache";
  EXPECT_EQ(backend->calls, callsAfterBuild);

  // Makes the cached set stale without touching the cache entry, which is still far from its
  // expiry.
  IncreasePermissionVersion();
  EXPECT_TRUE(built->NeedRefresh());
  UserSessionInfo third = User("cacheuser", {"viewer"});
  UserPermissionPtr rebuilt = GetUserPermissions(third, &cache);
  // The old set is still held by this test, so a rebuilt one cannot reuse its address and the
  // pointer comparison is reliable. The same goes for the check after the expiry.
  EXPECT_NE(rebuilt, built) << "a stale cached set is rebuilt";
  EXPECT_GT(backend->calls, callsAfterBuild);

  const int callsAfterRebuild = backend->calls;
  // One minute past the 30-minute lifetime. The version has not moved since the rebuild, so expiry
  // alone must cause the next one.
  clock.now += std::chrono::minutes(31);
  UserSessionInfo fourth = User("cacheuser", {"viewer"});
  EXPECT_NE(GetUserPermissions(fourth, &cache), rebuilt) << "an expired entry is rebuilt";
  EXPECT_GT(backend->calls, callsAfterRebuild);
}

TEST(PermissionCacheTest, EvictsLeastRecentlyUsedBatch) {
  ManualClock clock;
  // Room for 4 entries, with 2 dropped at a time when a new one does not fit.
  PermissionCache cache(4, 2, &clock);
  // The content does not matter; it only has to be non-null, since null from Get means a miss.
  auto set = NewUserAssignedPermission({}, {});
  for (const char* k : {"a", "b", "c", "d"}) cache.Put("g", k, set, lang::Duration::Minutes(1));
  ASSERT_NE(cache.Get("g", "a"), nullptr);  // a becomes the most recent
  cache.Put("g", "e", set, lang::Duration::Minutes(1));
  // From oldest to newest the entries are b, c, d, a once a was read. Storing e drops b and c,
  // which leaves d, a and e.
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get("g", "b"), nullptr);
  EXPECT_EQ(cache.Get("g", "c"), nullptr);
  EXPECT_NE(cache.Get("g", "a"), nullptr);
  EXPECT_NE(cache.Get("g", "e"), nullptr);
  EXPECT_EQ(cache.Get("other", "a"), nullptr) << "groups are separate";
}

// An authentication backend that knows one id.
class OneUserBackend : public AuthenticationBackend {
 public:
  explicit OneUserBackend(std::string id) : id_(std::move(id)) {}
  lang::Result<UserAccountPtr> CreateUser(const std::string&, const std::string&, const std::string&, bool) override {
    return lang::Fail(lang::NewError("unsupported"));
  }
  lang::Result<UserAccountPtr> GetUserByID(const std::string& id) override {
    if (id != id_) return lang::Fail(lang::NewError("backend trouble"));
    // Shares an empty owner, so the pointer is non-null but nothing is ever freed through it. It
    // does not point to a real account and may only be compared with null, never dereferenced.
    return std::shared_ptr<UserAccount>(std::shared_ptr<void>(), reinterpret_cast<UserAccount*>(this));
  }
  lang::Result<UserAccountPtr> GetUserByLogin(const std::string&) override { return nullptr; }

 private:
  std::string id_;
};

// The first backend fails for "u-b", yet the walk goes on to the second. When both fail, the
// caller sees "not found" and not the backends' own error.
TEST_F(UserPermissionsTest, GetUserByIDWalksBackends) {
  RegisterAuthenticationProvider("first", std::make_shared<OneUserBackend>("u-a"));
  RegisterAuthenticationProvider("second", std::make_shared<OneUserBackend>("u-b"));
  lang::Result<FoundUser> b = GetUserByID("u-b");
  ASSERT_TRUE(b) << b.error().Error();
  EXPECT_EQ(b->Provider, "second");
  EXPECT_NE(b->Account, nullptr);
  lang::Result<FoundUser> none = GetUserByID("u-c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Error(), "not found");
}

}  // namespace
}  // namespace framework::core::security

namespace framework::core::security {
namespace {

TEST(PermissionConcurrencyTest, RegistrationsLookupsAndCacheFromManyThreads) {
  // 64 places for up to 100 different entry keys, so evictions happen while other threads read.
  PermissionCache cache(64, 8, nullptr);
  std::vector<std::jthread> threads;
  // Sized before the threads start, so each one appends to its own vector without a lock.
  std::vector<std::vector<PermissionID>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &cache, &ids] {
      for (int i = 0; i < 200; ++i) {
        // 200 rounds over 50 keys: each thread asks for every key four times, and the threads race
        // to register the same ones.
        const std::string key = "concurrency#k" + std::to_string(i % 50) + "/read";
        ids[t].push_back(GetOrInitPermissionKey(key));
        auto set = NewUserAssignedPermission({key}, {});
        // Shifted by the thread's number, so in round 0 the threads store under "0" to "3" while
        // all of them look up "0".
        cache.Put("g", std::to_string((i + t) % 100), set, lang::Duration::Minutes(1));
        // A miss is normal, as the entry may be evicted already. On a hit the shared pointer keeps
        // the set alive even if the cache drops it meanwhile.
        if (auto hit = cache.Get("g", std::to_string(i % 100))) (void)hit->GetPermissionKeys();
        if (i % 20 == 0) RegisterPermissionsToRole("concurrency-role", {key});
      }
    });
  }
  // Destroying a jthread joins it, so the ids are read below only after all writes are done.
  threads.clear();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(ids[t], ids[0]) << "every thread sees one id per key";
  EXPECT_LE(cache.Size(), 64u);
}

}  // namespace
}  // namespace framework::core::security
