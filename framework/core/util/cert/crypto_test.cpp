/*
 * Checks the crypto helpers against published digests, MACs and cipher blocks, and by round trips.
 * Error cases compare the full message, so rewording an error or changing the order of the checks
 * in the code under test makes them fail.
 */
#include "framework/core/util/cert/crypto.h"

#include <gtest/gtest.h>

namespace cert = framework::core::util::cert;

// Runs each input through both MD5 functions, which must agree. The binary row passes an explicit
// length so that its zero byte doesn't end the string, and it takes its expected value from
// MD5digestString.
TEST(MD5, KnownDigests) {
  struct {
    const char* name;
    std::string input;
    std::string want;
  } rows[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"binary", std::string("\0\xff", 2), cert::MD5digestString(std::string("\0\xff", 2))},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(cert::MD5digest(row.input), row.want) << row.name;
    EXPECT_EQ(cert::MD5digestString(row.input), row.want) << row.name;
  }
}

TEST(SHA256, KnownDigests) {
  EXPECT_EQ(cert::SHA256digestString(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cert::SHA256digestString("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AesGcm, RoundTripAndFreshNonces) {
  std::string key(32, 'k');
  auto a = cert::AesGcmEncrypt("secret", key);
  auto b = cert::AesGcmEncrypt("secret", key);
  ASSERT_TRUE(a && b);
  // 12 nonce bytes make 24 hex characters.
  EXPECT_EQ(a->nonce.size(), 24u);
  // The same text under the same key must still give a different nonce, and through it a different
  // ciphertext.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto plain = cert::AesGcmDecrypt(a->ciphertext, key, a->nonce);
  ASSERT_TRUE(plain) << plain.error().Error();
  EXPECT_EQ(*plain, "secret");
  // Covers the two shorter key sizes with an empty plaintext, where the sealed data is nothing but
  // the 16-byte tag.
  for (size_t size : {16u, 24u}) {
    std::string k(size, 'x');
    auto s = cert::AesGcmEncrypt("", k);
    ASSERT_TRUE(s) << size;
    auto p = cert::AesGcmDecrypt(s->ciphertext, k, s->nonce);
    ASSERT_TRUE(p) << size;
    EXPECT_EQ(*p, "") << size;
  }
}

TEST(AesGcm, DecryptFailures) {
  std::string key(32, 'k');
  auto s = cert::AesGcmEncrypt("secret", key);
  ASSERT_TRUE(s);
  std::string flipped = s->ciphertext;
  // Swaps in another valid hex digit, so the text still decodes and the failure has to come from
  // the tag check.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  // Each row breaks one input and keeps the others valid, which ties its message to one check. The
  // odd-length row appends "a", itself a hex digit, because an invalid character would be reported
  // in place of the length.
  struct {
    const char* name;
    std::string ct, key, nonce, want;
  } rows[] = {
      {"flipped", flipped, key, s->nonce, "cipher: message authentication failed"},
      {"other key", s->ciphertext, std::string(32, 'j'), s->nonce, "cipher: message authentication failed"},
      {"odd length", s->ciphertext + "a", key, s->nonce, "encoding/hex: odd length hex string"},
      {"bad char", "zz", key, s->nonce, "encoding/hex: invalid byte: U+007A 'z'"},
      {"short nonce", s->ciphertext, key, "00ff", "cipher: incorrect nonce length given to GCM"},
      {"key size", s->ciphertext, std::string(31, 'k'), s->nonce,
       "could not create the cipher to decrypt the data: crypto/aes: invalid key size 31"},
  };
  for (const auto& row : rows) {
    auto r = cert::AesGcmDecrypt(row.ct, row.key, row.nonce);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Error(), row.want) << row.name;
  }
}

// The prefix differs from the one on the decrypt side, so both texts are pinned separately.
TEST(AesGcm, EncryptKeySizeError) {
  auto r = cert::AesGcmEncrypt("x", std::string(31, 'k'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "could not create the cipher to encrypt, error: crypto/aes: invalid key size 31");
}

TEST(HmacSHA256, KnownMacs) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(cert::HexEncode(cert::HmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes exceed the 64-byte block of SHA-256.
  EXPECT_EQ(cert::HexEncode(cert::HmacSHA256(std::string(131, '\xaa'),
                                             "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_TRUE(cert::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(cert::ConstantTimeEqual("abc", "abd"));
  // Unequal lengths are a plain false and not an error, even when one text is a prefix of the
  // other.
  EXPECT_FALSE(cert::ConstantTimeEqual("abc", "ab"));
}

TEST(AesCtr, KnownBlocksAndRoundTrip) {
  // NIST SP 800-38A F.5.1 and F.5.5, first block.
  const std::string iv = *cert::HexDecode("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Exactly one 16-byte block, so the counter block is used as given and is never incremented.
  const std::string plain = *cert::HexDecode("6bc1bee22e409f96e93d7e117393172a");
  struct {
    const char* key;
    const char* want;
  } rows[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "874d6191b620e3261bef6864990db6ce"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "601ec313775789a5b7a7f504bbf3d228"},
  };
  for (const auto& row : rows) {
    auto out = cert::AesCtr(*cert::HexDecode(row.key), iv, plain);
    ASSERT_TRUE(out) << row.key;
    EXPECT_EQ(cert::HexEncode(*out), row.want) << row.key;
    // Feeding the output back with the same key and counter block must restore the plaintext, as
    // the same key stream cancels itself out.
    auto back = cert::AesCtr(*cert::HexDecode(row.key), iv, *out);
    ASSERT_TRUE(back) << row.key;
    EXPECT_EQ(*back, plain) << row.key;
  }
  // Each of these two calls has one bad argument: first a 31-byte key with a valid counter block,
  // then a valid key with a 5-byte one.
  EXPECT_EQ(cert::AesCtr(std::string(31, 'k'), iv, "x").error().Error(), "crypto/aes: invalid key size 31");
  EXPECT_EQ(cert::AesCtr(std::string(32, 'k'), "short", "x").error().Error(),
            "cipher: incorrect IV length given to CTR");
}
