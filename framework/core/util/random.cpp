/*
 * Draws random strings, names and numbers, and checks the make-up of passwords. There are two
 * sources: SecureBytes reads getrandom(2) and, through SecureIndex and SecureChoice, feeds both
 * string generators, while the per-thread FastRandom engine serves PickRandomNumber and the name
 * pickers built on it. ValidateSecure uses neither; it decodes the password rune by rune and sorts
 * the runes into classes.
 */
#include "framework/core/util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <random>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/random_names.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/utf8.h"

namespace framework::core::util {
namespace {

constexpr std::string_view kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kSpecial = "~$!@#%^&*_+-=?()";
constexpr std::string_view kAll =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789~$!@#%^&*_+-=?()";

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full. Any other error throws, with no fallback to a weaker source.
void SecureBytes(void* p, size_t n) {
  auto* out = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw lang::Panic("secure random source unavailable");
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

// Uniform in [0, n) from the secure source (rejection sampling, no bias).
uint64_t SecureIndex(uint64_t n) {
  // The limit is a multiple of n, so each remainder is equally likely below it. For n = 36 it is
  // UINT64_MAX - 15, and only the top 16 values are drawn again. n must not be 0.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t x;
    SecureBytes(&x, sizeof x);
    if (x < limit) return x % n;
  }
}

char SecureChoice(std::string_view set) { return set[SecureIndex(set.size())]; }

std::mt19937_64& FastRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Letter classes of Unicode letters through the C.UTF-8 locale (ASCII when
// that locale is missing).
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool IsUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(r), loc);
}

bool IsLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(r), loc);
}

}  // namespace

std::string GenerateRandomString(int64_t n) {
  if (n < 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  for (char& c : out) c = SecureChoice(kLowerDigits);
  return out;
}

std::string GenerateSecureString(int64_t n) {
  // The floor of 8 also guarantees that the four fixed slots below exist.
  const size_t len = n < 8 ? 8 : static_cast<size_t>(n);
  std::string out(len, '\0');
  out[0] = SecureChoice(kLower);
  out[1] = SecureChoice(kUpper);
  out[2] = SecureChoice(kDecimalDigits);
  out[3] = SecureChoice(kSpecial);
  for (size_t i = 4; i < len; ++i) out[i] = SecureChoice(kAll);
  // A Fisher-Yates shuffle; without it the first four positions would reveal their character
  // classes. The index runs over [0, i], so a character may stay in place.
  for (size_t i = len - 1; i > 0; --i) std::swap(out[i], out[SecureIndex(i + 1)]);
  return out;
}

bool ValidateSecure(std::string_view password, bool strict) {
  // Counts bytes, not characters, so a two-byte letter adds two.
  if (password.size() <= 7) return false;
  bool upper = false, lower = false, digit = false, special = false;
  for (size_t i = 0; i < password.size();) {
    internal::Rune r = internal::DecodeRune(password, i);
    i += r.width;
    if (IsUpperRune(r.value)) {
      upper = true;
    } else if (IsLowerRune(r.value)) {
      lower = true;
    } else if (r.value >= '0' && r.value <= '9') {
      digit = true;
    } else if (r.value < 0x80 && kSpecial.find(static_cast<char>(r.value)) != std::string_view::npos) {
      special = true;
    }
  }
  if (!strict) return lower && digit;
  return upper && lower && digit && special;
}

std::string PickRandomNameByDict(std::string_view names) {
  std::vector<std::string> items = Split(names, ' ');
  return items[static_cast<size_t>(PickRandomNumber(static_cast<int64_t>(items.size())))];
}

std::string PickRandomName() { return PickRandomNameByDict(internal::kDefaultNames); }

int64_t PickRandomNumber(int64_t n) {
  // Both bounds are inclusive, hence n - 1.
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(FastRandom());
}

}  // namespace framework::core::util
