// File: account_routes.h
// The two account routes every logged-in client uses: GET and POST
// "/account/logout" (login optional) and GET "/account/profile" (login
// required), both with the feature "feature_cors" and answering OPTIONS.
#pragma once

#include <string>
#include <vector>

#include "framework/core/api/router/router.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::modules::security {

namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

struct Preferences {
  std::string Theme;
  std::string Language;
};
DECLARE_RECORD(Preferences);

// The profile reply: every member but "preferences" is left out when empty.
struct UserProfile : framework::core::orm::ORMObjectBase {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Avatar;
  std::vector<std::string> Roles;
  security::Preferences Preferences;
  framework::core::lang::Value Payload;
  std::vector<std::string> Permissions;
};
DECLARE_RECORD(UserProfile);

// Ends the HTTP session (its cookie expires at once); always {"status":"ok"}.
void Logout(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
// The session user's id, login name and current permission keys.
void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// Registers both routes; later calls do nothing.
void RegisterAccountRoutes();

}  // namespace framework::modules::security
