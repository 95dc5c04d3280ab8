// File: secret_settings.h
// ConnectorSettings: a datasource's connector settings (`connector.config`,
// free JSON whose members each connector defines). In memory it is the
// Value itself; in its JSON and Value forms every text at or below a secret
// key (IsSecretSettingKey: "secret", "password", "token", "api_key",
// "credential", ...), under "headers" or "env", or holding a password in a
// URL, is sealed like EncryptedString ("aes256gcm:" +
// base64), and reading opens them again. A stored text without the prefix
// was kept in clear by an older writer: it is read unchanged.
//
//   ds.Connector.Config = lang::Value(lang::Map{{"secret_access_key", lang::Value("s")}});
//   lang::json::Encode(ds);   // ..."secret_access_key":"aes256gcm:..."
//
// Sealing with a key store that fails throws lang::Panic rather than write
// a secret in clear; a process with no key store place at all (no data
// directory: tools, unit tests) leaves the settings as they are. Any thread.
#pragma once

#include <string_view>
#include <utility>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace core {

namespace lang = framework::core::lang;

// Whether a settings key names a secret: it contains, in any letter case,
// "secret", "password", "passwd", "token", "private_key", "api_key" or
// "credential".
bool IsSecretSettingKey(std::string_view key);

// Whether the text is a URL whose user information holds a password
// ("postgresql://app:pw@db:5432/x"); such a text is sealed wherever it
// stands in the settings.
bool HasURLPassword(std::string_view text);
// The URL with its password replaced by "***"; other texts unchanged.
std::string MaskURLPassword(std::string_view text);

// A copy of the settings with every text under a secret key, every text
// under "headers" or "env" (request headers and process environments carry
// credentials under any name) and every URL holding a password sealed (texts
// already sealed are kept); throws lang::Panic when the key store fails.
lang::Value SealSecretSettings(const lang::Value& settings);
// A copy with every sealed text under a secret key opened (a sealed text
// there that does not open is an error), and each other sealed text that
// opens (a URL sealed for its password) opened too.
lang::Result<lang::Value> OpenSecretSettings(const lang::Value& settings);

class ConnectorSettings : public lang::Value {
 public:
  ConnectorSettings() = default;
  ConnectorSettings(lang::Value v) : lang::Value(std::move(v)) {}  // NOLINT: the Value it is
  ConnectorSettings& operator=(lang::Value v) {
    lang::Value::operator=(std::move(v));
    return *this;
  }
};

}  // namespace core

template <>
struct framework::core::lang::TypeTraits<::core::ConnectorSettings, void> {
  static const framework::core::lang::TypeInfo& Get();
};
