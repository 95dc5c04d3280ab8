#include "core/secret_settings.h"

#include <algorithm>
#include <array>
#include <cctype>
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
template <class F>
lang::Result<lang::Value> MapSecrets(const lang::Value& v, F& fn, bool secret = false) {
  if (v.IsString()) return secret ? fn(v.AsString()) : lang::Result<lang::Value>(v);
  if (v.IsMapLike()) {
    lang::Map out;
    for (const auto& [key, item] : v.AsMap()) {
      auto mapped = MapSecrets(item, fn, secret || IsSecretSettingKey(key));
      if (!mapped) return mapped;
      out.emplace(key, std::move(*mapped));
    }
    return lang::Value(std::move(out));
  }
  if (v.IsList()) {
    lang::List out;
    for (const lang::Value& item : v.AsList()) {
      auto mapped = MapSecrets(item, fn, secret);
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
  return MapSecrets(settings, open);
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
