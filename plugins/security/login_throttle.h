// File: login_throttle.h
// How often a login may fail: per account (its e-mail, or the default
// user) and per client address, each a token bucket of 10 failures that
// refills one every 6 seconds. A login that finds either bucket empty is
// answered 429 with "Retry-After" before its password is looked at. Every
// attempt takes a token; a successful one starts both buckets afresh, so
// that only failures add up.
//
//   LoginThrottle throttle;
//   if (auto wait = throttle.Admit(account, address)) return Refuse(*wait);
//   ... check the password ...
//   throttle.Record(account, address, succeeded);
//
// Decisions read the process clock (lang::Now), so tests move a FakeClock.
// Any number of request threads use one throttle.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/lang/duration.h"
#include "framework/core/rate/limiter.h"

namespace plugins::security {

class LoginThrottle {
 public:
  static constexpr int64_t kFailures = 10;                     // the burst of each bucket
  static constexpr auto kRefill = std::chrono::seconds(6);      // 10 a minute
  static constexpr size_t kMaxTracked = 100000;                 // buckets kept at most

  // Takes one attempt from the account's and the address's buckets; the
  // whole seconds to wait when either is empty.
  std::optional<int64_t> Admit(const std::string& account, const std::string& address);
  // A successful login forgets both buckets (they are full again); a failed
  // one keeps what it took.
  void Record(const std::string& account, const std::string& address, bool succeeded);

 private:
  struct Bucket {
    std::unique_ptr<framework::core::rate::Limiter> limiter;
    framework::core::lang::Time lastUse;
  };
  // The bucket of the key, made full when new; mu_ held.
  Bucket& BucketOf(const std::string& key, framework::core::lang::Time now);
  // Drops buckets unused for a minute (they are full again); mu_ held.
  void DropIdle(framework::core::lang::Time now);

  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;  // "a:" + account, "c:" + address
};

// The process's throttle of the login route.
LoginThrottle& LoginThrottleOfProcess();

}  // namespace plugins::security
