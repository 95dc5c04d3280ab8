/*
 * Hashes passwords with bcrypt and checks them by hashing again with the stored text as the
 * setting. Each call allocates its own working area and wipes it before returning, since it can
 * hold traces of the password.
 */
#include "framework/modules/security/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/core/lang/format.h"

namespace framework::modules::security {

namespace {

// crypt_rn's working area is large (over 32 KiB): keep it off the stack.
struct CryptArea {
  crypt_data data{};
};

}  // namespace

lang::Result<std::string> HashPassword(std::string_view password) {
  // crypt_rn reads a C string, so a NUL would cut the password short: "abc\0x" would hash like
  // "abc".
  if (password.find('\0') != std::string_view::npos) return lang::Fail(lang::NewError("invalid password"));
  unsigned char entropy[16];
  if (RAND_bytes(entropy, sizeof(entropy)) != 1) return lang::Fail(lang::NewError("no random source for the salt"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(entropy), sizeof(entropy), salt,
                       sizeof(salt)) == nullptr) {
    return lang::Fail(lang::Errorf("bcrypt salt: %v", std::string(std::strerror(errno))));
  }
  auto area = std::make_unique<CryptArea>();
  const std::string text(password);
  const char* out = crypt_rn(text.c_str(), salt, &area->data, sizeof(area->data));
  // The result lives inside the working area, which is wiped below.
  std::string hash = out == nullptr ? std::string() : std::string(out);
  OPENSSL_cleanse(area.get(), sizeof(CryptArea));
  // libcrypt can report failure with a text starting with "*", which must not be stored as a hash.
  if (hash.empty() || hash[0] == '*') return lang::Fail(lang::NewError("bcrypt hashing failed"));
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  // Seven characters is the length of the "$2b$10$" prefix.
  if (hash.size() < 7 || hash[0] != '$' || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  auto area = std::make_unique<CryptArea>();
  const std::string text(password), setting(hash);
  const char* out = crypt_rn(text.c_str(), setting.c_str(), &area->data, sizeof(area->data));
  // The equal length must be known first, as CRYPTO_memcmp reads hash.size() bytes from both.
  bool same = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
              CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(area.get(), sizeof(CryptArea));
  return same;
}

}  // namespace framework::modules::security
