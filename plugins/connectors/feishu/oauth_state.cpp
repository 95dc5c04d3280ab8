/*
 * Makes and checks a signed value that needs no stored record. NewOAuthState joins nonce, expiry
 * and MAC with dots; VerifyOAuthState splits them, recomputes the MAC from the caller's secret and
 * subject, and only then compares the expiry.
 */
#include "plugins/connectors/feishu/oauth_state.h"

#include <charconv>
#include <cstdint>

#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/random.h"

namespace plugins::connectors::feishu {

namespace cert = framework::core::util::cert;

namespace {

// Changing the field order or separators invalidates every state already handed out.
std::string Mac(std::string_view secret, std::string_view subject, std::string_view nonce, std::string_view expiry) {
  std::string data;
  data.append(nonce).append("\n").append(expiry).append("\n").append(subject);
  return cert::HexEncode(cert::HmacSHA256(secret, data));
}

int64_t UnixSeconds(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string NewOAuthState(std::string_view secret, std::string_view subject, lang::Time now) {
  lang::Result<std::string> random = cert::RandomBytes(16);
  // The nonce must contain no dot, because verification cuts at the first one.
  const std::string nonce =
      random ? cert::HexEncode(*random) : framework::core::util::GenerateRandomString(32);
  const std::string expiry = std::to_string(UnixSeconds(now + kStateLifetime));
  return nonce + "." + expiry + "." + Mac(secret, subject, nonce, expiry);
}

bool VerifyOAuthState(std::string_view secret, std::string_view subject, std::string_view state, lang::Time now) {
  if (secret.empty()) return false;
  const size_t first = state.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  const size_t second = state.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view nonce = state.substr(0, first);
  const std::string_view expiry = state.substr(first + 1, second - first - 1);
  const std::string_view mac = state.substr(second + 1);
  int64_t until = 0;
  // The whole field must be a number: "12x" stops early, while an empty or overflowing field sets
  // `ec`.
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), until);
  if (ec != std::errc() || end != expiry.data() + expiry.size()) return false;
  if (!cert::ConstantTimeEqual(mac, Mac(secret, subject, nonce, expiry))) return false;
  // Equality passes: a state made at second 1000 holds through second 1600.
  return UnixSeconds(now) <= until;
}

}  // namespace plugins::connectors::feishu
