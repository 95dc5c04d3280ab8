/*
 * Fetches the signed-in account from GitHub or Google with the user's token and maps the JSON
 * reply to a UserExternalProfile. Both GetProfile methods take the same path: AuthorizedGet
 * through the provider's named client, a check of status and JSON, NewExternalProfile for the
 * common members, then the provider's own fields. Failures are thrown as lang::Panic, so a
 * returned profile is never null. The objects hold just an address set at construction, which lets
 * threads share them.
 */
#include "framework/modules/security/oauth_providers.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/mapstr.h"

namespace framework::modules::security {

namespace {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

// An absent or non-text member reads as "".
std::string safeDereference(const lang::Value& record, std::string_view key) {
  const lang::Value* v = record.IsMapLike() ? record.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : std::string();
}

// Puts only the status code into the error text, not the reply body. Without a response there is
// no status, and the text is "null".
std::string responseJSON(const lang::Result<httpclient::Response>& res) {
  if (!res) return "null";
  auto text = lang::json::Encode(util::MapStr{{"status_code", res->StatusCode}});
  return text ? *text : std::string("null");
}

}  // namespace

std::shared_ptr<httpclient::HTTPClient> OAuthHTTPClient(std::string_view providerType) {
  return httpclient::GetHttpClient("oauth_" + std::string(providerType));
}

UserExternalProfilePtr NewExternalProfile(std::string_view provider, const std::string& userID,
                                          const std::string& login) {
  auto profile = std::make_shared<UserExternalProfile>();
  // For provider "github" and user "octo" the id is "github::octo" while the owner id stays
  // "octo". The prefix keeps equal account ids of different providers apart.
  profile->ID = GetExternalUserProfileID(provider, userID);
  profile->SetOwnerID(userID);
  profile->AuthProvider = std::string(provider);
  profile->Login = login;
  const lang::Time now = lang::Now();
  profile->Created = now;
  profile->Updated = now;
  return profile;
}

GitHubProfileAPI::GitHubProfileAPI(std::string apiBase) : apiBase_(std::move(apiBase)) {
  // GetProfile appends "user" directly, so the base must end with a slash: "host/api" becomes
  // "host/api/" and the request goes to "host/api/user".
  if (apiBase_.empty() || apiBase_.back() != '/') apiBase_ += "/";
}

UserExternalProfilePtr GitHubProfileAPI::GetProfile(const orm::ContextRef& ctx, const config::OAuthConfig&,
                                                    const OAuth2Config&, const OAuthToken& token) {
  // Without an ORM context the request runs under the background context instead of that of a
  // caller.
  const lang::Context& rc = ctx ? ctx->RequestContext() : lang::Background();
  lang::Result<httpclient::Response> res = AuthorizedGet(
      rc, *OAuthHTTPClient("github"), token, apiBase_ + "user",
      {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}});
  // A transport error, a status other than 200 and unreadable JSON are all gathered in err, so
  // that a single throw below reports them with the status.
  lang::error err = res ? nullptr : res.error();
  lang::Value user;
  if (res) {
    if (res->StatusCode != 200) {
      err = errors::Errorf("GET %v: %v", apiBase_ + "user", res->StatusCode);
    } else if (auto parsed = lang::json::Parse(res->Body)) {
      user = *parsed;
    } else {
      err = parsed.error();
    }
  }
  const std::string login = safeDereference(user, "login");
  // The login is required because both the profile id and the owner id are built from it. When
  // only the login is missing, err is still null in the message.
  if (err || !user.IsMapLike() || login.empty()) {
    throw lang::Panic(errors::Errorf("failed to fetch user info: %v,%v", err, responseJSON(res)));
  }
  UserExternalProfilePtr profile = NewExternalProfile("github", login, login);
  profile->Email = safeDereference(user, "email");
  profile->Name = safeDereference(user, "name");
  profile->Avatar = safeDereference(user, "avatar_url");
  // Keeps the whole reply, unlike the Google provider, which stores a selection.
  profile->Payload = user;
  return profile;
}

GoogleProfileAPI::GoogleProfileAPI(std::string userInfoURL) : userInfoURL_(std::move(userInfoURL)) {}

UserExternalProfilePtr GoogleProfileAPI::GetProfile(const orm::ContextRef& ctx, const config::OAuthConfig&,
                                                    const OAuth2Config&, const OAuthToken& token) {
  const lang::Context& rc = ctx ? ctx->RequestContext() : lang::Background();
  lang::Result<httpclient::Response> res = AuthorizedGet(rc, *OAuthHTTPClient("google"), token, userInfoURL_);
  if (!res) throw lang::Panic(lang::Errorf("failed to fetch user info: %w", res.error()));
  if (res->StatusCode != 200) {
    throw lang::Panic(errors::Errorf("unexpected status code fetching user info: %d", res->StatusCode));
  }
  lang::Result<lang::Value> parsed = lang::json::Parse(res->Body);
  if (!parsed || !parsed->IsMapLike()) {
    // Valid JSON that is not an object, such as a list, leaves no parser error to wrap, so one is
    // made here.
    lang::error why = parsed ? lang::NewError("json: cannot unmarshal into the user info") : parsed.error();
    throw lang::Panic(lang::Errorf("failed to parse user info: %w", why));
  }
  const lang::Value& info = *parsed;
  // The payload has these five members whatever the reply contains: missing texts become "", and
  // email_verified is true only for the JSON boolean true, so the string "true" gives false.
  util::MapStr record{{"sub", safeDereference(info, "sub")},
                      {"email", safeDereference(info, "email")},
                      {"email_verified", info.Find("email_verified") && info.Find("email_verified")->IsBool() &&
                                             info.Find("email_verified")->AsBool()},
                      {"name", safeDereference(info, "name")},
                      {"picture", safeDereference(info, "picture")}};
  const std::string sub = safeDereference(info, "sub");
  // The subject id serves as the login too, as the record read from the reply has no separate
  // login name.
  UserExternalProfilePtr profile = NewExternalProfile("google", sub, sub);
  profile->Email = safeDereference(info, "email");
  profile->Name = safeDereference(info, "name");
  profile->Avatar = safeDereference(info, "picture");
  profile->Payload = lang::Value(record);
  return profile;
}

}  // namespace framework::modules::security
