// File: params.h
// The values of a route's path parameters and the routed handler that
// receives them.
//
//   router.GET("/users/:id/files/*path", [](auto& w, auto& r, const router::Params& ps) {
//     std::string_view id = ps.ByName("id");        // "7"
//     std::string_view rest = ps.ByName("path");    // "/a/b.txt", leading "/" included
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/lib/httpserver/handler.h"

namespace framework::core::api::router {

namespace httpserver = framework::lib::httpserver;

// One parameter: its name without ":" or "*", and its value.
struct Param {
  std::string Key;
  std::string Value;
};

// The parameters in the order they occur in the path.
class Params : public std::vector<Param> {
 public:
  using std::vector<Param>::vector;
  // The value of the first parameter with the key; "" when none.
  std::string_view ByName(std::string_view name) const;
  std::string_view ByNameWithDefault(std::string_view name, std::string_view defaultValue) const;
  // The value; an empty one throws lang::Panic carrying the error
  // "parameter [<name>] was not set" (no status: the recovery handler
  // answers 500).
  std::string_view MustGetParameter(std::string_view name) const;
};

// A routed handler.
using Handle = std::function<void(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps)>;

}  // namespace framework::core::api::router
