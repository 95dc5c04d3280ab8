// File: credential.h
// Credential: a named, typed set of connection secrets stored like any other
// ORM record. The one type is "basic_auth" (a user name and a password);
// before it is stored its password is encrypted with AES-256-GCM under the
// installation's credential secret (secret.h), and decoding gives it back.
//
//   credential::Credential c;
//   c.Name = "prod", c.Type = credential::kBasicAuth;
//   c.Payload[credential::kBasicAuth] = lang::Map{{"username", "elastic"}, {"password", "changeme"}};
//   if (lang::error err = c.Validate()) ...
//   if (lang::error err = c.Encode()) ...        // the password is now hex ciphertext
//   auto auth = c.DecodeBasicAuth();             // Result<BasicAuth>: "elastic", "changeme"
//
// A Credential is a plain record owned by its caller; nothing here locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::credential {

namespace lang = framework::core::lang;
namespace config = framework::core::config;

inline constexpr std::string_view kBasicAuth = "basic_auth";

struct Encryption {
  std::string Type;
  lang::Map Params;
};
DECLARE_RECORD(Encryption);

struct Credential : orm::ORMObjectBase {
  std::string Name;
  std::string Type;
  std::vector<std::string> Tags;
  // One entry per credential type, keyed by the type's name; for
  // "basic_auth" a map with "username" and "password".
  lang::Map Payload;
  Encryption Encrypt;
  std::string SearchText;
  bool Invalid = false;
  // A secret set by the caller for decoding this credential; not stored.
  std::string secret;

  // Decoding then uses these bytes instead of the key store's secret
  // (encoding always uses the key store's).
  void SetSecret(std::string bytes) { secret = std::move(bytes); }

  // Name, type, and a payload entry for the type (its content unchecked):
  // "credential name must not be empty", "credential type must not be
  // empty", "credential payload with type [%s] must not be empty".
  lang::error Validate() const;
  // Encrypts the payload's password in place: the password becomes the hex
  // of ciphertext and tag, Encrypt becomes {"AES", {"salt": nonce hex}}. A
  // credential already encoded (type "AES" with a salt) is left as it is,
  // so encoding twice never makes a password unreadable. A failure leaves
  // the credential unchanged.
  lang::error Encode();
  // The decoded parameters for the type: a BasicAuth record for
  // "basic_auth". Never makes a credential secret: without one the answer
  // is "credential secret not found in keystore".
  lang::Result<lang::Value> Decode() const;
  // Decode, in the basic-auth form.
  lang::Result<std::shared_ptr<config::BasicAuth>> DecodeBasicAuth() const;
};
DECLARE_RECORD(Credential);

}  // namespace framework::core::credential
