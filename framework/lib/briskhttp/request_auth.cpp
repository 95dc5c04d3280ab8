/*
 * Converts between credentials and the Authorization header. SetBasicAuth writes them into the
 * header and empties the URI's user fields; ParseAuthorization goes the other way, splitting the
 * value into scheme and base64 text and storing the decoded pair on the request's parsed URI.
 * ParseBasicAuth looks at that URI first and parses the header only when no user name is there, so
 * a second call can reuse the first result.
 */
#include "framework/lib/briskhttp/request_auth.h"

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::lib::briskhttp {

namespace {
template <class H>
std::string_view peekAny(H& h, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string_view v = h.Peek(k);
    if (!v.empty()) return v;
  }
  return {};
}

// Empty pieces are kept: "a::b" gives three parts and an empty text gives one, so callers can test
// the exact count.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s = s.substr(i + 1);
  }
}
}  // namespace

std::string Base64StdEncode(std::string_view in) {
  std::string out;
  lang::AppendBase64(out, in);
  return out;
}

std::pair<std::string, lang::error> Base64StdDecode(std::string_view in) {
  std::string out;
  size_t bad = 0;
  if (!lang::DecodeBase64(in, out, &bad)) {
    return {std::move(out), lang::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad))};
  }
  return {std::move(out), nullptr};
}

std::string_view PeekAny(RequestHeader& h, std::initializer_list<std::string_view> keys) { return peekAny(h, keys); }
std::string_view PeekAny(ResponseHeader& h, std::initializer_list<std::string_view> keys) { return peekAny(h, keys); }

// The name given back is a view of the caller's key text, which has to outlive the result.
std::pair<std::string_view, std::string_view> PeekAnyKey(RequestHeader& h, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string_view v = h.Peek(k);
    if (!v.empty()) return {k, v};
  }
  return {};
}

std::string GetBasicAuthHeader(std::string_view username, std::string_view password) {
  std::string cred(username);
  cred.push_back(':');
  cred.append(password);
  return "Basic " + Base64StdEncode(cred);
}

void SetBasicAuth(Request& req, std::string_view username, std::string_view password) {
  req.Header.Del("Authorization");
  req.Header.Set("Authorization", GetBasicAuthHeader(username, password));
  // PhantomURI() parses the URI first if need be, so user information still waiting in the request
  // URI text is cleared too.
  req.PhantomURI().SetUsername("");
  req.PhantomURI().SetPassword("");
}

std::string_view ParseAuthorization(Request& req) {
  const std::string value(PeekAny(req.Header, {"authorization", "Authorization", "AUTHORIZATION"}));
  if (value.empty()) return {};
  const auto parts = splitAll(value, ' ');
  if (parts.size() != 2) return {};
  const bool basic = parts[0] == "Basic";
  if (!basic && parts[0] != "ApiKey") return {};
  auto [decoded, err] = Base64StdDecode(parts[1]);
  if (err) LOG_ERROR(err);
  const auto creds = splitAll(decoded, ':');
  // Decoded text with another count of colons, such as a:b:c, leaves the URI unchanged, yet the
  // scheme is still returned.
  if (creds.size() == 2) {
    URI& u = req.PhantomURI();
    if (basic) {
      u.SetUsername(creds[0]);
      u.SetPassword(creds[1]);
    } else {
      u.SetAPIID(creds[0]);
      u.SetAPIKey(creds[1]);
    }
  }
  return basic ? std::string_view("Basic") : std::string_view("ApiKey");
}

BasicAuth ParseBasicAuth(Request& req) {
  URI& u = req.PhantomURI();
  if (!u.Username().empty()) return {true, u.Username(), u.Password()};
  ParseAuthorization(req);
  // An empty user name means not found, even when the header held a password.
  return {!u.Username().empty(), u.Username(), u.Password()};
}

}  // namespace framework::lib::briskhttp
