// File: access_log_filter.h
// The access-log web filter (priority 0, every route): one line per request
// in "access.log" of the log directory:
//
//   10.0.0.7:51234 - "GET /_test/open?x=1 HTTP/1.1" 200 1.234567ms "curl/8.0"
//
// The client is "X-Forwarded-For" when set (as sent), else the remote
// address. The values of the query parameters code, payload, access_token,
// token and password read "***" in the logged URI. In debug mode the first
// 1,000 bytes of the request and response bodies (taken as they pass, with
// sensitive JSON members masked) also go to the debug log.
//
// The filter's writer is opened on the first logged request, under a lock,
// and then shared by every request thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/api/registration.h"
#include "framework/core/lang/error.h"

namespace framework::core::security {

// Where the lines go: by default the rotating "access.log" (compressed
// backups, no age limit, 10 kept, 100 MB each).
using AccessLogSink = std::function<lang::error(std::string_view line)>;

class LoggingFilter final : public api::UIFilters {
 public:
  // A null sink writes to "access.log" in the log directory.
  explicit LoggingFilter(AccessLogSink sink = nullptr) : sink_(std::move(sink)) {}
  int GetPriority() const override { return 0; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;

 private:
  lang::error WriteLine(std::string_view line);

  std::once_flag open_;
  AccessLogSink sink_;
};

// The request URI with the values of the sensitive query parameters masked.
std::string MaskedRequestURI(std::string_view uri);
// At most the first 1,000 bytes, with sensitive JSON members masked.
std::string BodyForLog(std::string body, bool truncated);

}  // namespace framework::core::security
