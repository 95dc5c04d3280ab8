// File: locker.h
// A named lock kept as one entry of the active key-value store (bucket
// "dis_locker"), so work that must run on one node at a time is taken by one
// holder. No waiting: Hold answers yes or no; a holder keeps its lock by
// holding again before it goes stale; a stale lock is taken over by the next
// caller that asks with force.
//
//   auto taken = locker::Hold("queue_handler_singleton", queue_id, node_id,
//                             lang::Duration::Seconds(60), true);
//
// Every write goes through the store's compare-and-swap, so two callers
// racing for one free or stale lock can never both win; a failed write
// answers "not taken" with the error. Any thread may call these functions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::locker {

namespace lang = framework::core::lang;

inline constexpr const char* kLockerBucket = "dis_locker";

struct AllocateInfo {
  std::string ClientID;
  std::string Bucket;
  std::string Name;
  lang::Time Timestamp;
};

struct HeldInfo {
  bool held = false;
  std::optional<AllocateInfo> info;
};

// bucket ":" name.
std::string GetKey(const std::string& bucket, const std::string& name);

// The decoded entry; "invalid locker info: %v" for a malformed one.
lang::Result<HeldInfo> GetAllocateInfo(const std::string& bucket, const std::string& name);

// Takes or refreshes the lock. A store read error or a malformed entry
// throws lang::Panic with that error. A duration of 0 or less means 30 s; an
// age equal to the duration still counts as live.
lang::Result<bool> Hold(const std::string& bucket, const std::string& name, const std::string& holder,
                        lang::Duration duration, bool force);

// Removes the lock when `holder` holds it; "not your business anymore,
// client_id: %v, local_id:%v" when another does; nothing when free.
lang::error Release(const std::string& bucket, const std::string& name, const std::string& holder);

}  // namespace framework::core::locker
