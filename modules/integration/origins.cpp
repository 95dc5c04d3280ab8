/*
 * Keeps a process-wide map from integration identifier to its set of allowed origins and answers
 * origin checks from it. InitIntegrationOrigins fills the map page by page from the index, and
 * later updates and removals change single entries. Writers build a new immutable set and swap it
 * in under the exclusive lock, while checks take the shared lock. The mutex is not recursive, so
 * neither Put nor RemoveIntegrationOrigins may be called with it held.
 */
#include "modules/integration/origins.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/cors_filter.h"

namespace modules::integration {

namespace {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace httpserver = framework::lib::httpserver;

using OriginSet = std::set<std::string, std::less<>>;

constexpr int kPageSize = 100;
// The engines' default result window: from + size beyond it is refused.
constexpr int kResultWindow = 10000;

// The sets are const and shared, so a check can go on using one after its entry was replaced.
// std::less<> lets a string_view be looked up without building a string.
struct Cache {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const OriginSet>, std::less<>> entries;
};
Cache& Origins() {
  static Cache cache;
  return cache;
}

void Put(const std::string& id, const std::vector<std::string>& origins) {
  // Built before the lock is taken, so that checks wait only for the pointer swap and not for the
  // copying of the strings.
  auto set = std::make_shared<const OriginSet>(stringArrayToMap(origins));
  std::unique_lock lock(Origins().mu);
  Origins().entries[id] = std::move(set);
}

}  // namespace

std::set<std::string, std::less<>> stringArrayToMap(const std::vector<std::string>& list) {
  return OriginSet(list.begin(), list.end());
}

void InitIntegrationOrigins() {
  for (int from = 0;;) {
    // With more than 10000 matches, the page from 9900 still fits (9900 + 100 = 10000) and the
    // next, from 10000, does not. Exactly 10000 matches end at the Total test below, without a
    // warning.
    if (from + kPageSize > kResultWindow) {
      LOG_WARNF("only the origins of the first %d integrations are loaded at start", from);
      break;
    }
    orm::Query q;
    q.From = from;
    q.Size = kPageSize;
    q.Conds = orm::And(orm::Eq("enabled", lang::Value(true)), orm::Eq("cors.enabled", lang::Value(true)));
    // A fixed order keeps the pages from overlapping or skipping records between the separate
    // searches.
    q.AddSort("id", std::string(orm::kAsc));
    std::vector<core::Integration> page;
    auto result = orm::SearchWithJSONMapper(&page, q);
    if (!result) throw lang::Panic(result.error());
    // Here an integration without origins still gets an entry (matching nothing).
    for (const core::Integration& i : page) Put(i.ID, i.Cors.AllowedOrigins);
    from += static_cast<int>(page.size());
    if (page.size() < static_cast<size_t>(kPageSize) || from >= result->Total) break;
  }
}

void UpdateIntegrationOrigins(const core::Integration& record) {
  if (record.Enabled && record.Cors.Enabled && !record.Cors.AllowedOrigins.empty()) {
    Put(record.ID, record.Cors.AllowedOrigins);
    return;
  }
  RemoveIntegrationOrigins(record.ID);
}

void RemoveIntegrationOrigins(const std::string& id) {
  std::unique_lock lock(Origins().mu);
  Origins().entries.erase(id);
}

bool IntegrationAllowOrigin(std::string_view origin, const httpserver::Request& r) {
  std::string_view id = r.Header.Get(core::kIntegrationHeader);
  // A preflight names the headers it will send, not their values: it is
  // answered for an origin that some integration lists.
  if (id.empty() && r.Method == "OPTIONS") {
    std::shared_lock lock(Origins().mu);
    for (const auto& [name, listed] : Origins().entries) {
      if (listed->contains(origin) || listed->contains("*")) return true;
    }
    return false;
  }
  std::shared_ptr<const OriginSet> set;
  {
    std::shared_lock lock(Origins().mu);
    auto it = Origins().entries.find(id);
    if (it == Origins().entries.end()) return false;
    // Copying the pointer keeps the set alive, so the matching below runs without the lock.
    set = it->second;
  }
  // An exact match returns before credentials are looked at, so a listed origin may send cookies.
  if (set->contains(origin)) return true;
  // "*" lets any page embed the widget, but must not let any page send the
  // user's credentials with it.
  return set->contains("*") && r.Header.Get("Cookie").empty() && r.Header.Get("Authorization").empty();
}

void RegisterIntegrationOriginCheck() {
  framework::core::security::RegisterAllowOriginFunc("integration", IntegrationAllowOrigin);
}

namespace internal {
void ResetOriginsForTest() {
  std::unique_lock lock(Origins().mu);
  Origins().entries.clear();
}
}  // namespace internal

}  // namespace modules::integration
