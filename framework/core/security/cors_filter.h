// File: cors_filter.h
// The CORS web filter (priority 100, routes with "feature_cors") and the
// registry of allowed-origin functions it consults. A preflight from any
// origin is answered with the CORS headers; credentials are allowed only for
// an origin some registered function approves (or on a route with
// "feature_bypass_cors_check"), so no unapproved site can make a browser
// send credentialed requests. The filter never refuses a request.
//
//   RegisterAllowOriginFunc("integration", [](std::string_view origin, const httpserver::Request& r) { ... });
//
// Registration normally happens at start-up; every function may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/api/registration.h"

namespace framework::core::security {

using AllowOriginFunc = std::function<bool(std::string_view origin, const lib::httpserver::Request& r)>;

// Throws lang::Panic "key already exists, maybe you can remove it first"
// when the name is taken.
void RegisterAllowOriginFunc(const std::string& name, AllowOriginFunc fn);
// Whether any registered function allows the origin for the request.
bool IsAllowedOrigin(std::string_view origin, const lib::httpserver::Request& r);

class CORSFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 100; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

// The "skip feature" debug line of the feature filters, and their test.
bool FeatureFilterApplies(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                          std::initializer_list<std::string_view> features);

namespace internal {
// Empties the allowed-origin registry (tests only).
void ResetAllowOriginFuncsForTest();
}  // namespace internal

}  // namespace framework::core::security
