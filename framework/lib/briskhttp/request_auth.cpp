#include "framework/lib/briskhttp/request_auth.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace framework::lib::briskhttp {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
  const size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

template <class H>
std::string_view peekAny(H& h, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string_view v = h.Peek(k);
    if (!v.empty()) return v;
  }
  return {};
}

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
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (n > 1) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::pair<std::string, lang::error> Base64StdDecode(std::string_view in) {
  std::string out;
  auto bad = [&](size_t at) {
    return std::pair<std::string, lang::error>{out, lang::Errorf("illegal base64 data at input byte %d", at)};
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    if (in.size() - i < 4) return bad(i + (in.size() - i));
    int q[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<size_t>(k)];
      if (c == '=' && k >= 2 && i + 4 == in.size()) {
        if (k == 2 && in[i + 3] != '=') return bad(i + 2);
        q[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (q[k] = decodeChar(c)) < 0) return bad(i + static_cast<size_t>(k));
    }
    const uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return {out, nullptr};
}

std::string_view PeekAny(RequestHeader& h, std::initializer_list<std::string_view> keys) { return peekAny(h, keys); }
std::string_view PeekAny(ResponseHeader& h, std::initializer_list<std::string_view> keys) { return peekAny(h, keys); }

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
  return {!u.Username().empty(), u.Username(), u.Password()};
}

}  // namespace framework::lib::briskhttp
