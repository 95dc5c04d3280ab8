/*
 * Decides whether a user may still act and with which roles, from two sources: the lookup
 * registered for the provider and the session end time in the key-value store. ApplyPresentUser
 * reads both through StateOf, which caches them per user; FindPresentUser asks the lookups
 * directly. Registering a lookup or ending sessions raises the permission version, which makes the
 * cached states stale. Lookups and states have separate locks, and neither is held while a lookup
 * runs.
 */
#include "framework/core/security/present_user.h"

#include <chrono>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/security/permission.h"

namespace framework::core::security {

namespace {

// How long a cached state stands without a change seen by this process.
constexpr auto kPresentStateLifetime = std::chrono::seconds(30);

// hasStore tells two empty users apart: without a store the token's roles stand, with one the
// account is gone and the user is refused.
struct PresentState {
  bool hasStore = false;
  std::optional<PresentUser> user;
  int64_t validAfterNanos = 0;  // 0: the user's sessions were never ended
  int32_t version = 0;
  lang::Time storedAt;
};

std::shared_mutex lookupsMu;
std::map<std::string, PresentUserLookup, std::less<>> lookups;  // guarded by lookupsMu

std::mutex statesMu;
std::map<std::string, PresentState> states;  // guarded by statesMu

std::string SessionKey(std::string_view provider, std::string_view userID) {
  std::string key(provider);
  key.push_back(':');
  key.append(userID);
  return key;
}

int64_t Nanos(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

lang::Result<int64_t> ReadValidAfter(const std::string& key) {
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kSessionsValidAfterBucket, key);
  if (!got) return lang::Fail(got.error());
  if (!*got) return 0;
  int64_t nanos = 0;
  const std::string& text = **got;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nanos);
  // The whole text must be a number: "12x" stops at the x and is an error, as is an empty value.
  if (ec != std::errc() || end != text.data() + text.size())
    return lang::Fail(lang::Errorf("invalid session end time of %v", key));
  return nanos;
}

PresentUserLookup LookupOf(std::string_view provider) {
  std::shared_lock lock(lookupsMu);
  auto it = lookups.find(provider);
  return it == lookups.end() ? PresentUserLookup() : it->second;
}

lang::Result<PresentState> LoadState(const std::string& provider, const std::string& userID, int32_t version) {
  PresentState state;
  // Version and time are taken before the reads, so if the version moves during loading, the state
  // carries the old one and the next call loads again.
  state.version = version;
  state.storedAt = lang::Now();
  if (PresentUserLookup lookup = LookupOf(provider)) {
    state.hasStore = true;
    auto found = lookup(userID);
    if (!found) return lang::Fail(found.error());
    state.user = std::move(*found);
  }
  auto validAfter = ReadValidAfter(SessionKey(provider, userID));
  if (!validAfter) return lang::Fail(validAfter.error());
  state.validAfterNanos = *validAfter;
  return state;
}

// The cached state while current, else a fresh one (failures are not kept).
lang::Result<PresentState> StateOf(const std::string& provider, const std::string& userID) {
  const std::string key = SessionKey(provider, userID);
  const int32_t version = GetPermissionVersion();
  {
    std::lock_guard lock(statesMu);
    auto it = states.find(key);
    if (it != states.end() && it->second.version == version && lang::Now() - it->second.storedAt < kPresentStateLifetime)
      return it->second;
  }
  auto state = LoadState(provider, userID, version);
  if (!state) return state;
  std::lock_guard lock(statesMu);
  // A full cache is emptied as a whole; the cost is that users are loaded afresh on their next
  // call.
  if (states.size() >= 10000) states.clear();
  states[key] = *state;
  return state;
}

}  // namespace

void RegisterPresentUserLookup(std::string provider, PresentUserLookup lookup) {
  {
    std::unique_lock lock(lookupsMu);
    lookups[std::move(provider)] = std::move(lookup);
  }
  // States cached before this store was known, or with the earlier one, become stale.
  IncreasePermissionVersion();
}

lang::Result<std::optional<PresentUser>> FindPresentUser(std::string_view provider, const std::string& userID) {
  if (!provider.empty()) {
    PresentUserLookup lookup = LookupOf(provider);
    if (!lookup) return std::optional<PresentUser>();
    return lookup(userID);
  }
  std::vector<PresentUserLookup> all;
  {
    std::shared_lock lock(lookupsMu);
    for (const auto& [name, lookup] : lookups) all.push_back(lookup);
  }
  // The copies are in order of provider name, so "default" is asked before "native"; the first
  // user or the first error ends the search.
  for (const PresentUserLookup& lookup : all) {
    auto found = lookup(userID);
    if (!found) return found;
    if (*found) return found;
  }
  return std::optional<PresentUser>();
}

lang::error ApplyPresentUser(UserSessionInfo& user, std::optional<lang::Time> issuedAt) {
  auto state = StateOf(user.Provider, user.UserID);
  if (!state) return state.error();
  if (state->hasStore && !state->user) return lang::NewError("user no longer exists");
  // Only a token issued strictly before the end is refused: with an end at 5000 ns, 4999 fails and
  // 5000 passes.
  if (issuedAt && Nanos(*issuedAt) < state->validAfterNanos) return lang::NewError("session has ended");
  if (state->user && !user.GetBool(kNarrowedRolesKey, false)) user.Roles = state->user->Roles;
  return nullptr;
}

lang::error EndUserSessions(const std::string& provider, const std::string& userID) {
  const std::string key = SessionKey(provider, userID);
  const int64_t now = Nanos(lang::Now());
  // The end time is stored first, so a failed write leaves the cache and the version alone. The
  // version moves last: a load that began earlier may put its old state back after the erase, and
  // the bump makes that state stale too.
  if (lang::error err = kv::AddValue(kSessionsValidAfterBucket, key, std::to_string(now))) return err;
  {
    std::lock_guard lock(statesMu);
    states.erase(key);
  }
  IncreasePermissionVersion();
  return nullptr;
}

namespace internal {
// End times in the key-value store stay.
void ResetPresentUsersForTest() {
  {
    std::unique_lock lock(lookupsMu);
    lookups.clear();
  }
  std::lock_guard lock(statesMu);
  states.clear();
}
}  // namespace internal

}  // namespace framework::core::security
