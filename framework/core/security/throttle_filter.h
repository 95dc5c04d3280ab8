// File: throttle_filter.h
// The duplicate-request throttle (priority 20, routes with
// "fingerprint_throttle"): a request whose fingerprint (SHA-256 over the
// client host, method, path, the Authorization, User-Agent and Content-Type
// headers and, for POST and PUT, the body) was let through less than 100 ms
// ago is answered 429 "Too many duplicate requests". The look-up and the
// store are one step under the map's lock, so of two simultaneous
// duplicates one passes. The body is hashed while it streams into a spool
// (memory up to 1 MiB, an unnamed temporary file beyond) that the handler
// then reads.
//
// Entries older than 200 ms are swept at most every 10 s, by the request
// that stores after that time.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/core/api/registration.h"
#include "framework/core/lang/clock.h"

namespace framework::core::security {

class FingerprintThrottleFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 20; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;

  // Whether a request with this fingerprint may pass now; records it when so.
  bool Admit(const std::string& fingerprint);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, lang::Time> recent_;  // guarded by mu_
  lang::Time lastSweep_{};                              // guarded by mu_
};

// The request's fingerprint (64 lower-case hex characters). For POST and
// PUT the body is consumed and replaced by a spool of the same bytes.
lang::Result<std::string> RequestFingerprint(lib::httpserver::Request& r);

}  // namespace framework::core::security
