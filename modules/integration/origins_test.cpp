/*
 * Tests the origin cache through its public functions, with an in-memory ORM backend standing in
 * for the index. Most tests put records with UpdateIntegrationOrigins and ask
 * IntegrationAllowOrigin with a hand-made request. The start-up tests place JSON in the backend,
 * or make it fail, and then run InitIntegrationOrigins. The cache and the ORM registry are both
 * process-wide, so the fixture clears them around each test. The last test runs checks and writes
 * on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "modules/integration/origins.h"

namespace modules::integration {
namespace {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;

class OriginsTest : public ::testing::Test {
 protected:
  OriginsTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    internal::ResetOriginsForTest();
  }
  ~OriginsTest() override {
    internal::ResetOriginsForTest();
    orm::internal::ResetRegistriesForTest();
  }

  // Builds the smallest request that matters to the check. An empty `id` leaves the integration
  // header out, and `credential` names a header to set with a dummy value, since only its presence
  // counts. The method is left unset, so these requests do not take the preflight path.
  static bool Allowed(const std::string& id, const std::string& origin, const char* credential = nullptr) {
    httpserver::Request r;
    if (!id.empty()) r.Header.Set(core::kIntegrationHeader, id);
    if (credential != nullptr) r.Header.Set(credential, "x");
    return IntegrationAllowOrigin(origin, r);
  }

  static core::Integration Record(const std::string& id, bool enabled, bool cors, std::vector<std::string> origins) {
    core::Integration i;
    i.ID = id;
    i.Enabled = enabled;
    i.Cors.Enabled = cors;
    i.Cors.AllowedOrigins = std::move(origins);
    return i;
  }

  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

// Origins are compared byte for byte, so a trailing "/" or a port makes another origin. A cookie
// does not hurt the listed origin of "site", but it turns the "*" of "any" into a refusal, as does
// "Authorization".
TEST_F(OriginsTest, OriginMatching) {
  UpdateIntegrationOrigins(Record("site", true, true, {"https://site.test"}));
  UpdateIntegrationOrigins(Record("any", true, true, {"*"}));
  struct Case {
    const char* id;
    const char* origin;
    const char* credential;
    bool want;
  } cases[] = {
      {"site", "https://site.test", nullptr, true},
      {"site", "https://site.test", "Cookie", true},
      {"site", "https://site.test/", nullptr, false},
      {"site", "https://site.test:8443", nullptr, false},
      {"site", "https://other.test", nullptr, false},
      {"", "https://site.test", nullptr, false},
      {"unknown", "https://site.test", nullptr, false},
      {"any", "https://whatever.test", nullptr, true},
      {"any", "https://whatever.test", "Cookie", false},
      {"any", "https://whatever.test", "Authorization", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allowed(c.id, c.origin, c.credential), c.want)
        << c.id << " " << c.origin << " " << (c.credential ? c.credential : "");
  }
}

// Browsers send preflights without the integration header.
TEST_F(OriginsTest, PreflightsWithoutTheHeaderAdmitOnlyListedOrigins) {
  UpdateIntegrationOrigins(Record("site", true, true, {"https://site.test"}));
  // A disabled record gets no entry, so its origin counts as unlisted even for a preflight.
  UpdateIntegrationOrigins(Record("off", false, true, {"https://off.test"}));
  struct Case {
    const char* method;
    const char* origin;
    bool want;
  } cases[] = {
      {"OPTIONS", "https://site.test", true},
      {"OPTIONS", "https://off.test", false},
      {"OPTIONS", "https://evil.test", false},
      {"GET", "https://site.test", false},
  };
  for (const Case& c : cases) {
    httpserver::Request r;
    r.Method = c.method;
    EXPECT_EQ(IntegrationAllowOrigin(c.origin, r), c.want) << c.method << " " << c.origin;
  }
  // One "*" entry is enough to admit a preflight from an origin that was refused above.
  UpdateIntegrationOrigins(Record("any", true, true, {"*"}));
  httpserver::Request r;
  r.Method = "OPTIONS";
  EXPECT_TRUE(IntegrationAllowOrigin("https://evil.test", r));
}

// Each of the first three records fails exactly one of the conditions for an entry: enabled, CORS
// enabled, at least one origin. The rest follows a single identifier through replacement,
// disabling, return and removal.
TEST_F(OriginsTest, PutRuleAndRemoval) {
  UpdateIntegrationOrigins(Record("off", false, true, {"https://a.test"}));
  UpdateIntegrationOrigins(Record("nocors", true, false, {"https://a.test"}));
  UpdateIntegrationOrigins(Record("none", true, true, {}));
  for (const char* id : {"off", "nocors", "none"}) EXPECT_FALSE(Allowed(id, "https://a.test")) << id;

  UpdateIntegrationOrigins(Record("w", true, true, {"https://a.test"}));
  EXPECT_TRUE(Allowed("w", "https://a.test"));
  UpdateIntegrationOrigins(Record("w", true, true, {"https://b.test"}));  // replaced whole
  EXPECT_FALSE(Allowed("w", "https://a.test"));
  UpdateIntegrationOrigins(Record("w", false, true, {"https://b.test"}));  // disabled: dropped
  EXPECT_FALSE(Allowed("w", "https://b.test"));
  UpdateIntegrationOrigins(Record("w", true, true, {"https://b.test"}));
  RemoveIntegrationOrigins("w");
  EXPECT_FALSE(Allowed("w", "https://b.test"));
}

// 150 records exceed the page size of 100, so the load needs a second search from 100, which
// returns the last 50. Checking each one shows that no record is lost at the page border.
TEST_F(OriginsTest, InitLoadsEveryEnabledCorsIntegration) {
  for (int i = 0; i < 150; i++) {
    // Zero padding makes the text order of the identifiers the same as their number order.
    const std::string id = lang::Sprintf("i%03d", i);
    backend_->Put("integration", id,
                  lang::Sprintf(R"({"id":"%s","enabled":true,"cors":{"enabled":true,"allowed_origins":["https://%s.test"]}})",
                                id, id));
  }
  // Its "*" would admit the origin checked at the end if the search did not filter on "enabled".
  backend_->Put("integration", "off", R"({"id":"off","enabled":false,"cors":{"enabled":true,"allowed_origins":["*"]}})");
  InitIntegrationOrigins();
  for (int i = 0; i < 150; i++) {
    const std::string id = lang::Sprintf("i%03d", i);
    EXPECT_TRUE(Allowed(id, "https://" + id + ".test")) << id;
  }
  EXPECT_FALSE(Allowed("off", "https://x.test"));
}

TEST_F(OriginsTest, StoreErrorStopsTheStart) {
  // The error is set before the load starts, so its first search meets it. The panic must carry
  // the store's own text.
  backend_->FailNext("mapper_search", errors::New("engine down"));
  try {
    InitIntegrationOrigins();
    // Reached only if the load returns normally; without it a swallowed error would pass the test.
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "engine down");
  }
}

// Request threads read while management handlers write (run under ThreadSanitizer too).
TEST_F(OriginsTest, ConcurrentChecksAndWrites) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> checks{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)Allowed("w", "https://a.test");
        // Counted so that the writer can tell when the readers have really run alongside it.
        checks.fetch_add(1);
      }
    });
  }
  // Writes go on until the readers have run a while (threads may start late
  // on a loaded machine; the bound is generous).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs at least 2000 writes, then goes on until 1000 checks are done or the 60 seconds are over,
  // so a stuck reader cannot keep the loop alive.
  for (int i = 0; i < 2000 || (checks.load() < 1000 && std::chrono::steady_clock::now() < deadline); i++) {
    // One write in three removes the entry and the other two put it, so readers meet it both
    // present and absent, and also being replaced.
    if (i % 3 == 0) {
      RemoveIntegrationOrigins("w");
    } else {
      UpdateIntegrationOrigins(Record("w", true, true, {"https://a.test"}));
    }
  }
  // Must come before the clear: destroying a jthread joins it, and these readers watch only this
  // flag, so the join would otherwise never end.
  stop.store(true);
  readers.clear();
  EXPECT_GT(checks.load(), 0);
  // The last write of the loop may have been a removal, so the entry is put again before the final
  // check.
  UpdateIntegrationOrigins(Record("w", true, true, {"https://a.test"}));
  EXPECT_TRUE(Allowed("w", "https://a.test"));
}

}  // namespace
}  // namespace modules::integration
