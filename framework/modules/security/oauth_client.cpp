/*
 * Runs the client side of the authorization-code flow: it builds the browser URL, trades the code
 * for a token and sends requests with that token. Exchange chooses how the client authenticates,
 * requestToken builds and sends the form, and parseToken turns the reply into an OAuthToken. Both
 * token requests and authorised requests pass through DoLimited, which bounds the reply held in
 * memory. The one piece of shared state is the table of authentication styles by token URL,
 * guarded by its own mutex, which is not held during network calls.
 */
#include "framework/modules/security/oauth_client.h"

#include <map>
#include <mutex>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/lib/briskhttp/request_auth.h"
#include "framework/core/util/url.h"

namespace framework::modules::security {

namespace {

namespace briskhttp = framework::lib::briskhttp;
namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;

// kUnknown is the answer for a token URL without a remembered style; Exchange stores only the
// other two.
enum class AuthStyle { kUnknown, kHeader, kParams };

struct AuthStyles {
  std::mutex mu;
  std::map<std::string, AuthStyle, std::less<>> byTokenURL;
};

AuthStyles& authStyles() {
  static auto* styles = new AuthStyles;
  return *styles;
}

AuthStyle rememberedStyle(std::string_view tokenURL) {
  AuthStyles& s = authStyles();
  std::lock_guard lock(s.mu);
  auto it = s.byTokenURL.find(tokenURL);
  return it == s.byTokenURL.end() ? AuthStyle::kUnknown : it->second;
}

void rememberStyle(const std::string& tokenURL, AuthStyle style) {
  AuthStyles& s = authStyles();
  std::lock_guard lock(s.mu);
  s.byTokenURL[tokenURL] = style;
}

// RFC 6749 2.3.1: the id and secret are form-encoded before they are joined.
std::string formEscape(std::string_view text) {
  util::Values v;
  v.Set("x", text);
  // Values encodes whole pairs, so the text gets the name "x" and the two characters "x=" are cut
  // off again. An id "a:b" becomes "a%3Ab", which leaves the colon that joins id and secret as the
  // only one.
  return v.Encode().substr(2);
}

// A decoded "expires_in": a JSON number, or digits in a string or a form.
std::optional<int64_t> expiresIn(const lang::Value* v) {
  if (!v || v->IsNull()) return std::nullopt;
  if (v->IsNumeric()) {
    int64_t n = 0;
    if (v->IsInteger()) return v->AsInt();
    if (v->NumberToInt64(n)) return n;
    // Reached by numbers that have no int64 form; the fraction is dropped, so 3599.5 gives 3599.
    return static_cast<int64_t>(v->AsFloat());
  }
  if (v->IsString()) {
    try {
      size_t used = 0;
      int64_t n = std::stoll(v->AsString(), &used);
      // stoll stops at the first character it can't use, so the whole text must have been
      // consumed: "3600" passes, while "3600s" uses 4 of 5 characters and counts as absent. Empty
      // or out-of-range text throws and ends up as absent too.
      if (used == v->AsString().size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string textOf(const lang::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

// The first Content-Type header decides. Plain text is read as a form as well, and a reply without
// the header is taken as JSON.
bool formReply(const httpclient::Response& res) {
  for (const auto& [name, value] : res.Header) {
    if (strcasecmp(name.c_str(), "Content-Type") != 0) continue;
    return value.find("application/x-www-form-urlencoded") != std::string::npos ||
           value.find("text/plain") != std::string::npos;
  }
  return false;
}

lang::Result<OAuthToken> parseToken(const httpclient::Response& res) {
  lang::Map fields;
  if (formReply(res)) {
    util::Values values;
    (void)util::ParseQuery(res.Body, values);
    for (const auto& [name, list] : values.entries()) {
      // The first value of a repeated name counts. Form values are all strings, which is why
      // expiresIn also accepts digits in a string.
      if (!list.empty()) fields[name] = lang::Value(list.front());
    }
  } else {
    lang::Result<lang::Value> parsed = lang::json::Parse(res.Body);
    if (!parsed) return lang::Fail(lang::Errorf("oauth2: cannot parse json: %v", parsed.error()));
    if (!parsed->IsMapLike()) return lang::Fail(lang::NewError("oauth2: cannot parse json: not an object"));
    fields = parsed->AsMap();
  }
  auto find = [&](std::string_view key) -> const lang::Value* {
    auto it = fields.find(std::string(key));
    return it == fields.end() ? nullptr : &it->second;
  };
  OAuthToken token;
  token.AccessToken = textOf(find("access_token"));
  token.TokenType = textOf(find("token_type"));
  token.RefreshToken = textOf(find("refresh_token"));
  // Zero is treated like a missing value and leaves the token without an expiry. 3600 sets it one
  // hour from now, and a negative number puts it in the past, so Valid() is false at once.
  if (auto seconds = expiresIn(find("expires_in")); seconds && *seconds != 0) {
    token.Expiry = lang::Now() + std::chrono::seconds(*seconds);
  }
  if (token.AccessToken.empty()) return lang::Fail(lang::NewError("oauth2: server response missing access_token"));
  return token;
}

lang::Result<OAuthToken> requestToken(const lang::Context& ctx, httpclient::HTTPClient& client,
                                      const OAuth2Config& cfg, std::string_view code, AuthStyle style) {
  util::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  if (!cfg.RedirectURL.empty()) form.Set("redirect_uri", cfg.RedirectURL);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = cfg.TokenURL;
  req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (style == AuthStyle::kParams) {
    form.Set("client_id", cfg.ClientID);
    if (!cfg.ClientSecret.empty()) form.Set("client_secret", cfg.ClientSecret);
  } else {
    req.Header.emplace_back(
        "Authorization",
        "Basic " + briskhttp::Base64StdEncode(formEscape(cfg.ClientID) + ":" + formEscape(cfg.ClientSecret)));
  }
  // Encoded only after the style branch, because kParams adds the id and secret to the form.
  req.Body = form.Encode();
  lang::Result<httpclient::Response> res = DoLimited(ctx, client, req, kMaxOAuthReplyBytes);
  if (!res) return lang::Fail(res.error());
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return lang::Fail(lang::Errorf("oauth2: cannot fetch token: %v\nResponse: %s", res->StatusCode, res->Body));
  }
  return parseToken(*res);
}

}  // namespace

// A token without an expiry stays valid as long as it has an access token; one that expires
// exactly now is already invalid.
bool OAuthToken::Valid() const { return !AccessToken.empty() && (!Expiry || *Expiry > lang::Now()); }

std::string AuthCodeURL(const OAuth2Config& cfg, std::string_view state) {
  util::Values v;
  v.Set("response_type", "code");
  v.Set("client_id", cfg.ClientID);
  if (!cfg.RedirectURL.empty()) v.Set("redirect_uri", cfg.RedirectURL);
  if (!cfg.Scopes.empty()) {
    std::string scope;
    for (const auto& s : cfg.Scopes) scope += (scope.empty() ? "" : " ") + s;
    v.Set("scope", scope);
  }
  v.Set("state", state);
  // An AuthURL ending in "/auth" continues with "?", one ending in "/auth?x=1" with "&", so its
  // existing parameters are kept.
  const char* sep = cfg.AuthURL.find('?') == std::string::npos ? "?" : "&";
  return cfg.AuthURL + sep + v.Encode();
}

lang::Result<OAuthToken> Exchange(const lang::Context& ctx, httpclient::HTTPClient& client, const OAuth2Config& cfg,
                                  std::string_view code) {
  const AuthStyle known = rememberedStyle(cfg.TokenURL);
  // A remembered style is used alone: if this request fails, the error goes straight to the caller
  // and the other style is not tried.
  if (known != AuthStyle::kUnknown) return requestToken(ctx, client, cfg, code, known);
  lang::Result<OAuthToken> token = requestToken(ctx, client, cfg, code, AuthStyle::kHeader);
  if (token) {
    rememberStyle(cfg.TokenURL, AuthStyle::kHeader);
    return token;
  }
  // Any failure of the first attempt leads here, transport errors and unusable replies included.
  // If this one fails too, its error is the one returned and nothing is remembered, so the next
  // exchange starts with the header again.
  token = requestToken(ctx, client, cfg, code, AuthStyle::kParams);
  if (token) rememberStyle(cfg.TokenURL, AuthStyle::kParams);
  return token;
}

lang::Result<httpclient::Response> AuthorizedGet(const lang::Context& ctx, httpclient::HTTPClient& client,
                                                 const OAuthToken& token, const std::string& url,
                                                 std::vector<std::pair<std::string, std::string>> header) {
  httpclient::Request req;
  req.URL = url;
  req.Header = std::move(header);
  std::string type = token.TokenType;
  // Endpoints may spell the type "bearer"; it is sent as "Bearer" whatever the case, while another
  // type goes out as received.
  if (type.empty() || strcasecmp(type.c_str(), "bearer") == 0) type = "Bearer";
  req.Header.emplace_back("Authorization", type + " " + token.AccessToken);
  return DoLimited(ctx, client, req, kMaxOAuthReplyBytes);
}

lang::Result<httpclient::Response> DoLimited(const lang::Context& ctx, httpclient::HTTPClient& client,
                                             const httpclient::Request& req, size_t limit) {
  std::string body;
  bool tooLarge = false;
  lang::Result<httpclient::Response> res = client.Stream(ctx, req, [&](std::string_view piece) {
    // Tested before appending, so the body never grows past the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 is accepted and a piece of 3 stops the stream.
    if (body.size() + piece.size() > limit) {
      tooLarge = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // Checked before the stream's own result, so that a reply cut short here gets this message
  // whatever Stream returned for it.
  if (tooLarge) return lang::Fail(lang::Errorf("reply of %v is larger than %v bytes", req.URL, limit));
  if (!res) return res;
  // The pieces were collected by the callback, so the body has to be put into the response for
  // callers that read Body.
  res->Body = std::move(body);
  return res;
}

namespace internal {
void ResetAuthStylesForTest() {
  AuthStyles& s = authStyles();
  std::lock_guard lock(s.mu);
  s.byTokenURL.clear();
}
}  // namespace internal

}  // namespace framework::modules::security
