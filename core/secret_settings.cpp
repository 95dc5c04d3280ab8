#include "core/secret_settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <string>

#include "core/encrypted_string.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"

namespace core {

namespace {

constexpr std::array<std::string_view, 7> kSecretKeyParts = {
    "secret", "password", "passwd", "token", "private_key", "api_key", "credential",
};

// The settings with every text at or below a secret key through `fn`
// (`secret`: `v` is below one). Maps and lists are copied, never changed in
// place: their storage is shared with other copies.
bool HoldsSecrets(std::string_view key) { return IsSecretSettingKey(key) || key == "headers" || key == "env"; }

// The user information of a URL text ("user:pw" of "s://user:pw@host/..."),
// its offset in `text`; none when there is none.
std::optional<std::pair<size_t, std::string_view>> URLUserInfo(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  const size_t start = scheme + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::make_pair(start, text.substr(start, at - start));
}

// With `every`, a text elsewhere goes through `fn` too and stays as it is
// when `fn` fails: a URL sealed for its password no longer shows one, and
// other text may merely look sealed.
template <class F>
lang::Result<lang::Value> MapSecrets(const lang::Value& v, F& fn, bool secret = false, bool every = false) {
  if (v.IsString()) {
    if (secret || HasURLPassword(v.AsString())) return fn(v.AsString());
    if (!every) return v;
    auto mapped = fn(v.AsString());
    return mapped ? mapped : lang::Result<lang::Value>(v);
  }
  if (v.IsMapLike()) {
    lang::Map out;
    for (const auto& [key, item] : v.AsMap()) {
      auto mapped = MapSecrets(item, fn, secret || HoldsSecrets(key), every);
      if (!mapped) return mapped;
      out.emplace(key, std::move(*mapped));
    }
    return lang::Value(std::move(out));
  }
  if (v.IsList()) {
    lang::List out;
    for (const lang::Value& item : v.AsList()) {
      auto mapped = MapSecrets(item, fn, secret, every);
      if (!mapped) return mapped;
      out.push_back(std::move(*mapped));
    }
    return lang::Value(std::move(out));
  }
  return v;
}

}  // namespace

bool IsSecretSettingKey(std::string_view key) {
  const std::string lower = lang::ToLowerASCII(key);
  return std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool HasURLPassword(std::string_view text) {
  auto info = URLUserInfo(text);
  if (!info) return false;
  const size_t colon = info->second.find(':');
  return colon != std::string_view::npos && colon + 1 < info->second.size();
}

std::string MaskURLPassword(std::string_view text) {
  if (!HasURLPassword(text)) return std::string(text);
  auto [start, info] = *URLUserInfo(text);
  const size_t colon = info.find(':');
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + info.size());
  return out;
}

lang::Value SealSecretSettings(const lang::Value& settings) {
  // A process without a data directory (a tool, a unit test) has no key
  // store to seal with and stores nothing; the server always has one.
  if (!RecordSecretConfigured()) return settings;
  auto seal = [](const std::string& text) -> lang::Result<lang::Value> {
    if (text.empty() || text.starts_with(kEncryptedPrefix)) return lang::Value(text);
    auto sealed = SealRecordSecret(text);
    if (!sealed) throw lang::Panic(sealed.error());
    return lang::Value(std::move(*sealed));
  };
  return *MapSecrets(settings, seal);
}

lang::Result<lang::Value> OpenSecretSettings(const lang::Value& settings) {
  auto open = [](const std::string& text) -> lang::Result<lang::Value> {
    if (!text.starts_with(kEncryptedPrefix)) return lang::Value(text);
    auto plain = OpenRecordSecret(text);
    if (!plain) return lang::Fail(plain.error());
    return lang::Value(std::move(*plain));
  };
  return MapSecrets(settings, open, false, true);
}

}  // namespace core

namespace framework::core::lang {

const TypeInfo& TypeTraits<::core::ConnectorSettings, void>::Get() {
  using ::core::ConnectorSettings;
  static const TypeInfo info = [] {
    TypeInfo t;
    t.repr = Repr::Custom;
    t.kind = Kind::Null;
    t.go_type = "interface {}";
    t.to_value = [](const void* o) -> Value { return ::core::SealSecretSettings(*static_cast<const ConnectorSettings*>(o)); };
    t.from_value = [](void* o, const Value& v) -> error {
      auto plain = ::core::OpenSecretSettings(v);
      if (!plain) return plain.error();
      *static_cast<ConnectorSettings*>(o) = std::move(*plain);
      return nullptr;
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const ConnectorSettings*>(o)->IsNull(); };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) {
      (void)json::Write(out, ::core::SealSecretSettings(*static_cast<const ConnectorSettings*>(o)));
    };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
