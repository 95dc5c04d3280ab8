/*
 * Turns the password inside a credential's payload into ciphertext and back. Encode and the
 * decoding path share one reader of the payload entry, so both apply the same checks to the
 * password before any key is fetched. Encoding may create the key store's secret, while decoding
 * only reads it, or uses the one set on the credential. The nonce made by encryption travels in
 * the credential's encrypt parameters, and decryption cannot work without it.
 */
#include "framework/core/credential/credential.h"

#include "framework/core/credential/secret.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::credential {

DESCRIBE_RECORD(Encryption, NO_BASES,
  (Type,   R"(json:"type")"),
  (Params, R"(json:"params")"));

// The secret field is left out of this list on purpose of storage: only described fields are
// written, so a caller's key does not end up in the record. With `enabled: false` Elasticsearch
// keeps payload and encrypt but does not index them.
DESCRIBE_RECORD(Credential, BASES(orm::ORMObjectBase),
  (Name,       R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: search_text }")"),
  (Type,       R"(json:"type" elastic_mapping:"type: { type: keyword }")"),
  (Tags,       R"(json:"tags" elastic_mapping:"tags: { type: keyword, copy_to: search_text }")"),
  (Payload,    R"(json:"payload" elastic_mapping:"payload: { type: object, enabled: false }")"),
  (Encrypt,    R"(json:"encrypt" elastic_mapping:"encrypt: { type: object, enabled: false }")"),
  (SearchText, R"(json:"search_text,omitempty" elastic_mapping:"search_text: { type: text, index_prefixes: {}, index_phrases: true, analyzer: suggest_text_search }")"),
  (Invalid,    R"(json:"invalid" elastic_mapping:"invalid: { type: boolean }")"));

namespace cert = framework::core::util::cert;

namespace {

constexpr std::string_view kAES = "AES";

// The tests compare this text literally, so a change here needs the same change there.
lang::error UnknownType(const std::string& type) {
  return errors::Errorf("unkonow credential type [%s]", type);
}

// The payload entry of a basic-auth credential and its password, checked.
struct BasicAuthParams {
  // Points into the credential's Payload and is valid only while that entry is neither replaced
  // nor destroyed; the password is a copy.
  const lang::Map* params = nullptr;
  std::string password;
};

// Leaves the username unchecked, so Encode accepts an entry without one and decoding reports it.
lang::Result<BasicAuthParams> ReadParams(const Credential& c) {
  auto it = c.Payload.find(c.Type);
  if (it == c.Payload.end() || !it->second.IsMapLike()) {
    return lang::Fail(errors::Errorf("wrong credential parameters for type [%s], expect a map", c.Type));
  }
  const lang::Map& params = it->second.AsMap();
  auto pw = params.find("password");
  if (pw == params.end() || !pw->second.IsString()) {
    return lang::Fail(errors::Errorf("wrong credential parameters password for type [%s], expect a string", c.Type));
  }
  if (pw->second.AsString().empty()) return lang::Fail(errors::New("credential parameters password can not be empty"));
  return BasicAuthParams{&params, pw->second.AsString()};
}

// The nonce of an encoded credential; "" when there is none.
std::string Salt(const Credential& c) {
  auto it = c.Encrypt.Params.find("salt");
  if (it == c.Encrypt.Params.end() || !it->second.IsString()) return "";
  return it->second.AsString();
}

lang::Result<config::BasicAuth> DecodeBasic(const Credential& c) {
  if (c.Type != kBasicAuth) return lang::Fail(UnknownType(c.Type));
  auto params = ReadParams(c);
  if (!params) return lang::Fail(params.error());
  auto user = params->params->find("username");
  if (user == params->params->end() || !user->second.IsString()) {
    return lang::Fail(errors::Errorf("wrong credential parameters username for type [%s], expect a string", c.Type));
  }
  const std::string salt = Salt(c);
  if (salt.empty()) return lang::Fail(errors::New("credential encrypt parameters salt can not be empty"));
  std::string key = c.secret;
  // A secret set by the caller takes precedence. Otherwise the stored one is read but not created,
  // since a new key could not open existing ciphertext.
  if (key.empty()) {
    auto stored = GetSecret();
    if (!stored) return lang::Fail(stored.error());
    key = std::move(*stored);
  }
  // GCM checks a tag, so a wrong key or altered text gives an error instead of a garbled password.
  auto password = cert::AesGcmDecrypt(params->password, key, salt);
  if (!password) return lang::Fail(password.error());
  config::BasicAuth auth;
  auth.Username = user->second.AsString();
  auth.Password = config::SecretString(std::move(*password));
  return auth;
}

}  // namespace

lang::error Credential::Validate() const {
  if (Name.empty()) return errors::New("credential name must not be empty");
  if (Type.empty()) return errors::New("credential type must not be empty");
  if (!Payload.contains(Type)) return errors::Errorf("credential payload with type [%s] must not be empty", Type);
  return nullptr;
}

lang::error Credential::Encode() {
  if (Type != kBasicAuth) return UnknownType(Type);
  if (Encrypt.Type == kAES && !Salt(*this).empty()) return nullptr;
  auto params = ReadParams(*this);
  if (!params) return params.error();
  // Comes after the parameter checks, so a rejected credential does not cause a secret to be
  // created.
  auto key = GetOrInitSecret();
  if (!key) return key.error();
  auto sealed = cert::AesGcmEncrypt(params->password, *key);
  if (!sealed) return lang::Errorf("encrypt password error: %w", sealed.error());
  // Works on a copy, which keeps the username and other entries and lets Payload be assigned while
  // params still points into it.
  lang::Map entry = *params->params;
  entry["password"] = lang::Value(sealed->ciphertext);
  // Every step that can return an error lies above this line, which is what keeps a failed Encode
  // from changing the credential.
  Payload[Type] = lang::Value(std::move(entry));
  Encrypt.Type = std::string(kAES);
  Encrypt.Params = lang::Map{{"salt", lang::Value(sealed->nonce)}};
  return nullptr;
}

lang::Result<lang::Value> Credential::Decode() const {
  auto auth = DecodeBasic(*this);
  if (!auth) return lang::Fail(auth.error());
  return lang::FromRecord(*auth);
}

lang::Result<std::shared_ptr<config::BasicAuth>> Credential::DecodeBasicAuth() const {
  auto auth = DecodeBasic(*this);
  if (!auth) return lang::Fail(auth.error());
  return std::make_shared<config::BasicAuth>(std::move(*auth));
}

}  // namespace framework::core::credential
