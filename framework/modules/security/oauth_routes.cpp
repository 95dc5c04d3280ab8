/*
 * Serves the two ends of a browser single sign-on: one handler starts a login and sends the
 * browser to the provider, the other takes the provider's answer. What the first handler learns
 * (state, provider, product, redirect target, tag) travels to the second in the login session and
 * is trusted there only after the state parameter matches. The callback then trades the code for a
 * token, loads the profile and runs the registered callbacks until one answers false. The default
 * callback stores the profile, logs the user in and redirects. Session cookies are response
 * headers, so each must be saved before the redirect is written.
 */
#include "framework/modules/security/oauth_routes.h"

#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/session.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/access_token.h"
#include "framework/core/security/backends.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/core/util/url.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/oauth_backend.h"
#include "framework/modules/security/oauth_providers.h"

namespace framework::modules::security {

namespace {

namespace api = framework::core::api;
namespace briskhttp = framework::lib::briskhttp;
namespace cert = framework::core::util::cert;
namespace core_security = framework::core::security;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace util = framework::core::util;

constexpr std::string_view kUserProfileBucket = "user_profile";

// Encodes a one-entry query and cuts off its leading "x=", which is two characters. "a b" becomes
// "x=a+b" and comes back as "a+b".
std::string queryEscape(std::string_view text) {
  util::Values v;
  v.Set("x", text);
  return v.Encode().substr(2);
}

// 16 random bytes in the URL-safe Base64 alphabet with padding.
std::string randomStatePart() {
  // 16 bytes give 24 characters of Base64, the padding included. A failing random source panics,
  // so no login starts with a guessable state.
  lang::Result<std::string> bytes = cert::RandomBytes(16);
  if (!bytes) throw lang::Panic(bytes.error());
  std::string text = briskhttp::Base64StdEncode(*bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The lengths are compared openly, the contents are not: every byte pair is XORed into diff, so
// the running time does not tell where the first difference is.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A value that cannot be encoded gives an empty string, with the error dropped, so callers see no
// partial JSON.
std::string encodeJSON(const lang::Value& v, bool indent) {
  std::string out;
  lang::error err = indent ? lang::json::WriteIndent(out, v, "", "  ") : lang::json::Write(out, v);
  return err ? std::string() : out;
}

// The login session: the request's one, or a new one when its cookie cannot
// be read.
std::shared_ptr<api::Session> openLoginSession(const httpserver::Request& r, lang::error* why) {
  // Answers null when the store fails and also when it succeeds without a session. In the second
  // case why receives an empty error, and joinError then leaves the page URL unchanged.
  lang::Result<std::shared_ptr<api::Session>> s = api::GetSessionStore(r, GetOauthSessionKey());
  if (s && *s) return *s;
  if (why) *why = s ? lang::error() : s.error();
  return nullptr;
}

// Marks the cookie as expired through a negative age and writes it to the response, so it has to
// run before the reply's headers go out. A failed save is only logged, because the login result
// does not depend on it.
void expireLoginSession(httpserver::ResponseWriter& w, api::Session& s) {
  s.Options.MaxAge = -1;
  if (lang::error err = s.Save(w)) LOG_ERROR("failed to delete the oauth session: ", err);
}

// Ends the login session on every way out of the callback, a panic
// included. End runs it early, so the expiring cookie goes out with a reply
// the callback writes itself.
class LoginSessionGuard {
 public:
  LoginSessionGuard(httpserver::ResponseWriter& w, std::shared_ptr<api::Session> s) : w_(w), s_(std::move(s)) {}
  LoginSessionGuard(const LoginSessionGuard&) = delete;
  LoginSessionGuard& operator=(const LoginSessionGuard&) = delete;
  ~LoginSessionGuard() {
    // A destructor that lets an exception out while a panic is unwinding would terminate the
    // process, so everything is caught here.
    try {
      End();
    } catch (...) {
      LOG_ERROR("failed to delete the oauth session");
    }
  }
  void End() {
    if (done_) return;
    // Set before the work, so a throw from the save is not followed by a second try in the
    // destructor.
    done_ = true;
    expireLoginSession(w_, *s_);
  }

 private:
  httpserver::ResponseWriter& w_;
  std::shared_ptr<api::Session> s_;
  bool done_ = false;
};

// AuthHandler stores every one of these values, even when empty, so a missing or non-string one
// means the session was not written by it. That is a panic, while an empty string passes.
std::string sessionString(const api::Session& s, std::string_view key) {
  auto it = s.Values.find(key);
  if (it == s.Values.end() || !it->second.IsString()) {
    throw lang::Panic(errors::Errorf("invalid oauth session value: %v", key));
  }
  return it->second.AsString();
}

// The strings of a list that holds only strings; none otherwise.
std::vector<std::string> stringList(const lang::Value& v) {
  std::vector<std::string> out;
  if (!v.IsList()) return out;
  for (const lang::Value& e : v.AsList()) {
    // One element of another type rejects the whole list: {"a", 1} gives no strings, not {"a"}.
    if (!e.IsString()) return {};
    out.push_back(e.AsString());
  }
  return out;
}

void redirect(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& url, int code) {
  httpserver::Redirect(w, r, url, code);
}

}  // namespace

std::vector<std::string> CopyProfileTeams(const UserExternalProfile& profile, UserProfile& record,
                                          core_security::UserSessionInfo& info) {
  auto [teams, found] = profile.GetSystemValue(orm::kSystemTeamsID);
  std::vector<std::string> ids = found ? stringList(teams) : std::vector<std::string>{};
  // Leaving here keeps both record and info untouched, so neither ever gets an empty team list.
  if (ids.empty()) return ids;
  // The same list goes to two owners: the record gets a copy, the session info takes the original
  // by move. Keep that order.
  lang::List items(ids.begin(), ids.end());
  record.SetSystemValue(orm::kSystemTeamsID, lang::Value::TypedList(items, lang::Kind::String));
  info.Set(orm::kSystemTeamsID, lang::Value::TypedList(std::move(items), lang::Kind::String));
  return ids;
}

std::string joinError(std::string_view url, const lang::error& err) {
  if (!err) return std::string(url);
  // "/failed" with the error "bad thing" gives "/failed?err=bad+thing".
  return std::string(url) + "?err=" + queryEscape(err.Error());
}

bool IsLocalPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  // Browsers read "//host" and "/\host" as an address on another host, so a leading slash alone
  // does not prove a local path.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the test below. Control characters are refused because a CR or LF could break the
  // Location header.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string JoinProxyPath(std::string_view prefix, std::string_view target) {
  std::string joined = std::string(prefix) + "/" + std::string(target);
  // Cleaning drops a final slash, so it is noted first and put back after. "/proxy" and "/a/../b/"
  // join to "/proxy//a/../b/", clean to "/proxy/b" and end as "/proxy/b/". The root already ends
  // in a slash and gets no second one.
  const bool trailing = !target.empty() && target.back() == '/';
  std::string clean = util::PathClean(joined);
  if (trailing && clean != "/") clean += "/";
  return clean;
}

void AuthHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string random = randomStatePart();
  const std::string providerType(ps.ByName("provider_type"));
  const std::string providerID(ps.ByName("provider_id"));
  const std::string requestID = api::GetParameter(r, "request_id");
  const std::string tag = api::GetParameter(r, "tag");
  const std::string redirectURL = r.FormValue("redirect_url");
  const std::string product = r.FormValue("product");
  const std::string domain = r.FormValue("domain");
  if (lang::DebugMode()) {
    LOG_INFOF("oauth_redirect, request_id:%v, provider_type: %v, provider_id: %v", requestID, providerType, providerID);
  }
  // For the provider type "github" the state is "github:" followed by the random part.
  // CallbackHandler compares the whole text, not its pieces.
  const std::string state = lang::Sprintf("%v:%v", providerType, random);

  std::shared_ptr<api::Session> session = openLoginSession(r, nullptr);
  // An unreadable or outdated cookie must not block a login, so a fresh session replaces it.
  if (!session) session = api::internal::GetOrInitSessionStore()->New(GetOauthSessionKey());
  if (!session) throw lang::Panic(errors::New("session is nil"));
  session->Values["state"] = lang::Value(state);
  session->Values["request_id"] = lang::Value(requestID);
  session->Values["provider_type"] = lang::Value(providerType);
  session->Values["provider_id"] = lang::Value(providerID);
  session->Values["redirect_url"] = lang::Value(redirectURL);
  session->Values["product"] = lang::Value(product);
  session->Values["domain"] = lang::Value(domain);
  session->Values["tag"] = lang::Value(tag);
  // The cookie has to be set before either redirect below. The error is kept until the
  // configuration is known, since the failure page comes from there.
  lang::error saveErr = session->Save(w);

  // Panics for an unknown provider or a missing or disabled entry, so no redirect is sent in that
  // case.
  AuthConfig auth = MustGetAuthConfig(providerType, providerID);
  if (saveErr) return redirect(w, r, joinError(auth.Config.FailedPage, saveErr), 302);
  redirect(w, r, AuthCodeURL(auth.Client, state), 303);
}

// Runs the checks from cheap to costly: session, state, provider type, then the calls to the
// provider. Failures a user can meet lead to the configured failure page, while a session that
// contradicts the request panics.
void CallbackHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps) {
  const std::string providerType(ps.ByName("provider_type"));
  const std::string providerID(ps.ByName("provider_id"));
  AuthConfig auth = MustGetAuthConfig(providerType, providerID);

  lang::error sessionErr;
  std::shared_ptr<api::Session> session = openLoginSession(r, &sessionErr);
  if (!session) {
    if (lang::DebugMode()) LOG_ERROR("sso callback failed to get session_store, aborted");
    return redirect(w, r, joinError(auth.Config.FailedPage, sessionErr), 302);
  }
  // From here on every exit ends the login session, a failed state check included, so a new
  // attempt has to start at the login route.
  LoginSessionGuard guard(w, session);

  const std::string queryState = api::GetParameter(r, "state");
  auto stored = session->Values.find("state");
  // An empty state parameter never matches, even if the session held an empty one. The order of
  // the tests also keeps the iterator from being read when nothing was stored.
  const bool matched = stored != session->Values.end() && stored->second.IsString() && !queryState.empty() &&
                       constantTimeEqual(queryState, stored->second.AsString());
  if (!matched) {
    if (lang::DebugMode()) {
      LOG_ERRORF("failed to sso, no state match; possible csrf OR cookies not enabled: %v vs %v", queryState,
                 stored != session->Values.end() ? stored->second : lang::Value());
    }
    guard.End();
    return redirect(w, r, auth.Config.FailedPage, 302);
  }
  const std::string sessionState = stored->second.AsString();
  const std::string sessionProvider = sessionString(*session, "provider_type");
  const std::string product = sessionString(*session, "product");
  const std::string requestID = sessionString(*session, "request_id");
  const std::string tag = sessionString(*session, "tag");
  LOG_DEBUGF("oauth_callback, provider:%v / %v, request_id:%v", providerType, providerID, requestID);
  // The provider type in the callback path must be the one the login began with. Otherwise a code
  // from one provider would be handled with the settings of another.
  if (providerType != sessionProvider) throw lang::Panic(errors::New("invalid provider"));

  lang::Result<OAuthToken> token =
      Exchange(r.Context(), *OAuthHTTPClient(providerType), auth.Client, api::GetParameter(r, "code"));
  if (!token) {
    if (lang::DebugMode()) LOG_ERROR("failed to sso, there was an issue getting your token: ", token.error());
    guard.End();
    return redirect(w, r, joinError(auth.Config.FailedPage, token.error()), 302);
  }
  // A successful exchange can still bring an empty or already expired token, which must not be
  // used to load a profile.
  if (!token->Valid()) {
    if (lang::DebugMode()) LOG_ERROR("failed to sso, retrieved invalid token");
    guard.End();
    return redirect(w, r, auth.Config.FailedPage, 302);
  }

  // The token and the login name are added only on the success path further down, so the trace
  // output below holds neither.
  util::MapStr payload{{"product", product},
                       {"request_id", requestID},
                       {"provider_type", providerType},
                       {"provider_id", providerID},
                       {"state", sessionState}};
  if (lang::DebugMode()) LOG_TRACE(encodeJSON(lang::Value(payload), true));

  orm::ContextRef ormCtx = orm::NewContextWithParent(r.Context());
  UserExternalProfilePtr profile =
      MustGetOAuthProvider(providerType)->GetProfile(ormCtx, auth.Config, auth.Client, *token);

  // Callbacks for this provider type come before those for "*". The tag given at login selects
  // among them through MatchFunc.
  for (const OAuthCallback& cb : GetOAuthCallbacks(providerType)) {
    if (!cb.MatchFunc(tag)) continue;
    // False means the callback has written the reply itself, so nothing more may be written here.
    // True passes the request on to the next callback and finally to the success or failure page.
    if (!cb.CallbackFunc(w, r, ps, profile)) {
      LOG_DEBUG("hit break, skip next oauth callback");
      return;
    }
  }

  guard.End();
  // Reached when no callback took over the reply. Success needs a profile with both an ID and a
  // login name.
  if (profile && !profile->ID.empty() && !profile->Login.empty()) {
    payload["code"] = lang::Value(token->AccessToken);
    payload["login"] = lang::Value(profile->Login);
    return redirect(w, r, auth.Config.SuccessPage + "?payload=" + queryEscape(encodeJSON(lang::Value(payload), false)),
                    302);
  }
  redirect(w, r, auth.Config.FailedPage, 302);
}

void RedirectAfterOAuthLogin(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::shared_ptr<api::Session> session = openLoginSession(r, nullptr);
  if (!session) throw lang::Panic(errors::New("session is nil"));
  // The fallback for a login without a target or with a refused one.
  std::string target = "/";
  if (auto it = session->Values.find("redirect_url"); it != session->Values.end() && it->second.IsString()) {
    const std::string& wanted = it->second.AsString();
    if (!wanted.empty()) {
      if (IsLocalPath(wanted)) {
        target = wanted;
      } else {
        LOG_WARN("oauth redirect target is not a path of this server, using /: ", wanted);
      }
    }
  }
  // The prefix comes from the callback request, not from the session, and is checked apart from
  // the target. With "/proxy" the target "/app" becomes "/proxy/app", and the default "/" becomes
  // "/proxy/".
  const std::string prefix = api::GetParameter(r, "oauth_proxy_prefix");
  if (!prefix.empty()) {
    if (IsLocalPath(prefix)) {
      target = JoinProxyPath(prefix, target);
      LOG_DEBUG("redirect to proxy path: ", target);
    } else {
      LOG_WARN("oauth proxy prefix is not a path of this server, ignored: ", prefix);
    }
  }
  // The login session ends with this reply.
  expireLoginSession(w, *session);
  redirect(w, r, target, 301);
}

bool DefaultOAuthCallback(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&,
                          const UserExternalProfilePtr& profile) {
  if (!profile) throw lang::Panic(errors::New("invalid oauth callback, profile can't be nil"));
  UserProfile record;
  record.Name = profile->Name;
  record.Email = profile->Email;
  record.Avatar = profile->Avatar;
  record.SetOwnerID(profile->GetOwnerID());

  core_security::UserSessionInfo info;
  info.Provider = profile->AuthProvider;
  info.Login = profile->Login;
  info.UserID = profile->GetOwnerID();
  if (lang::DebugMode()) LOG_DEBUG("external profile: ", encodeJSON(lang::FromRecord(*profile), true));

  // Has to come before the record is encoded and the session info is used, or the teams would be
  // missing from both.
  CopyProfileTeams(*profile, record, info);

  auto text = lang::json::Encode(record);
  if (!text) throw lang::Panic(text.error());
  // The profile is stored before the user is added to the session, so a failed write stops the
  // login instead of leaving a user without a stored profile.
  if (lang::error err = kv::AddValue(kUserProfileBucket, info.GetKey(), *text)) throw lang::Panic(err);
  if (auto added = core_security::AddUserToSession(w, r, &info); !added) throw lang::Panic(added.error());
  RedirectAfterOAuthLogin(w, r);
  // Stops the callback loop in CallbackHandler, because the redirect has already been written.
  return false;
}

void RegisterOAuth() {
  static std::once_flag once;
  // If a registration throws, the flag stays unset and the next call runs the whole block again.
  std::call_once(once, [] {
    RegisterOAuthProvider("github", std::make_shared<GitHubProfileAPI>());
    RegisterOAuthProvider("google", std::make_shared<GoogleProfileAPI>());
    core_security::RegisterAuthorizationProvider("oauth", std::make_shared<OAuthSecurityBackend>());
    api::HandleUIMethod(api::GET, "/sso/login/:provider_type/:provider_id", AuthHandler, api::AllowPublicAccess(),
                        api::AllowOPTIONSS(), api::Feature("feature_cors"));
    api::HandleUIMethod(api::GET, "/sso/callback/:provider_type/:provider_id", CallbackHandler,
                        api::AllowPublicAccess(), api::AllowOPTIONSS(), api::Feature("feature_cors"));
    // Read once, at registration: changing the managed setting later neither adds nor removes the
    // default callback. Without a system configuration the default callback is registered.
    auto system = global::Env()->GetSystemConfig();
    if (!system || !system->WebAppConfig.Security.Managed) RegisterOAuthCallback("*", nullptr, DefaultOAuthCallback);
  });
}

}  // namespace framework::modules::security
