/*
 * Starts one engine child process per test binary, connects the ORM facade to it over HTTP, and
 * lets tests store records as a given user or with direct access. SetUpTestSuite does the wiring
 * in order and raises a flag as its last act; SetUp checks that flag before each test, so a setup
 * step that returned early is noticed there. Put writes through the facade, while Engine sends
 * plain HTTP to the same process without going through the facade.
 */
#include "framework/core/security/store_fixture_test.h"

#include "framework/core/elastic/config.h"
#include "framework/core/env/env.h"
#include "framework/core/event/audit.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/sharing_record.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/orm/elastic_orm.h"

namespace framework::core::security::testing {

DESCRIBE_RECORD(Note, BASES(orm::ORMObjectBase), (Name, R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"));

util::testing::ChildProcess* StoreTest::engine_ = nullptr;

namespace {
namespace backend = framework::modules::elastic::orm;
namespace adapter = framework::modules::elastic::adapter;
namespace brisk = framework::lib::briskhttp;
// Raised only after the last setup step, so every early return in SetUpTestSuite leaves it false.
bool ready = false;
}  // namespace

void StoreTest::SetUpTestSuite() {
  // GoogleTest calls this once per suite, so a second suite built on the fixture comes here again.
  // The pointer is set before the steps that can fail, so a failed setup is not retried either.
  if (engine_) return;
  engine_ = new util::testing::ChildProcess(
      {"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/engine/engine.py", "--port", "0", "--flavour", "es7"});
  if (engine_->port() == 0) return;
  global::RegisterEnv(env::NewEnv("ruvo", "", "", "", "", "", "", ""));
  elastic::ElasticsearchConfig cfg;
  cfg.ID = "sectest";
  cfg.Name = "sectest";
  cfg.Enabled = true;
  cfg.Endpoint = "http://127.0.0.1:" + std::to_string(engine_->port());
  cfg.Version = "auto";
  auto built = adapter::InitElasticInstanceWithoutMetadata(cfg);
  if (built.err || !built.value) return;
  backend::ORMConfig config;
  config.Enabled = true;
  config.IndexPrefix = kIndexPrefix;
  orm::Register("elastic", std::make_shared<backend::ElasticORM>(built.value, config));
  orm::MustRegisterSchemaWithIndexName(Note{}, "note");
  RegisterSharingSchema();
  event::RegisterSchemas();
  if (orm::InitSchema()) return;
  // The system values the hooks filter on, as exact keywords.
  auto mapped = Engine("PUT", std::string("/") + kIndexPrefix + "note/_mapping",
                       R"({"properties":{"_system":{"properties":{"owner_id":{"type":"keyword"},)"
                       R"("parent_path":{"type":"keyword"}}}}})");
  if (mapped.first != 200) return;
  // The hooks go in after the mapping, once the fields they filter on are exact keywords.
  RegisterORMSecurityHooks();
  RegisterOwnershipHooks();
  ready = true;
}

// Left empty on purpose of the guard in SetUpTestSuite: engine_ stays set, so a later suite reuses
// the running process and would not start another.
void StoreTest::TearDownTestSuite() {}

void StoreTest::SetUp() {
  RUVO_REQUIRE_PEER(ready) << "the stand-in engine did not start";
}

std::string StoreTest::Unique(const std::string& prefix) {
  // Needs a running test, as current_test_info() is null outside one. In a test called Foo,
  // Unique("doc") gives "doc-Foo"; the suite's name is not part of it.
  return prefix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

UserPtr StoreTest::User(const std::string& id, std::vector<std::string> roles, std::vector<std::string> teams) {
  auto u = std::make_shared<UserSessionInfo>();
  u->Provider = "native";
  u->Login = id;
  u->UserID = id;
  u->Roles = std::move(roles);
  // A user without teams gets no "teams_id" value at all, rather than an empty list.
  if (!teams.empty()) {
    lang::List list;
    for (auto& t : teams) list.emplace_back(t);
    u->Set("teams_id", lang::Value(std::move(list)));
  }
  return u;
}

orm::ContextRef StoreTest::As(const UserPtr& user) {
  orm::ContextRef ctx = orm::NewContextWithParent(AddUserToContext(lang::Background(), user));
  ctx->Refresh = orm::kWaitForRefresh;
  return ctx;
}

orm::ContextRef StoreTest::Direct() {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectAccess();
  ctx->Refresh = orm::kWaitForRefresh;
  return ctx;
}

void StoreTest::Put(const std::string& id, const UserPtr& owner, const std::string& parentPath) {
  Note n;
  n.ID = id;
  n.Name = id;
  if (!parentPath.empty()) n.SetSystemValue(orm::kSystemParentPath, parentPath);
  // A null owner selects the direct-access context, so the same helper also stores notes that
  // belong to nobody.
  lang::error err = orm::Create(owner ? As(owner) : Direct(), &n);
  // A fatal assertion returns from this helper only; the calling test is marked failed but runs
  // on.
  ASSERT_FALSE(err) << id << ": " << err.Error();
}

std::pair<int64_t, std::string> StoreTest::Engine(const std::string& method, const std::string& path,
                                                  const std::string& body) {
  brisk::Client client;
  brisk::Request req;
  brisk::Response resp;
  req.Header.SetMethod(method);
  req.SetRequestURI("http://127.0.0.1:" + std::to_string(engine_->port()) + path);
  if (!body.empty()) {
    req.SetBody(body);
    req.Header.SetContentType("application/json");
  }
  // Status 0 marks a request that got no response, with the error's text in place of the body; it
  // cannot be mistaken for an HTTP status.
  if (lang::error err = client.DoTimeout(req, resp, lang::Duration::Seconds(10))) return {0, err.Error()};
  return {resp.StatusCode(), std::string(resp.Body())};
}

}  // namespace framework::core::security::testing
