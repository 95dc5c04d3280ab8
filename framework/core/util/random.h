// File: random.h
// Random strings, passwords and names. Strings that serve as passwords,
// tokens or keys (GenerateRandomString, GenerateSecureString) draw from the
// operating system's secure source (getrandom(2)); names and numbers need no
// secure source. All functions may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace framework::core::util {

// n characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz0123456789";
// "" for n below 1.
std::string GenerateRandomString(int64_t n);
// A password of max(n, 8) characters holding at least one lower-case letter,
// one upper-case letter, one digit and one of "~$!@#%^&*_+-=?()", shuffled.
std::string GenerateSecureString(int64_t n);
// Over 7 bytes and, when strict, upper, lower, digit and special characters;
// when not strict, lower and digit are enough.
bool ValidateSecure(std::string_view password, bool strict = true);
// One name of the built-in list, drawn uniformly.
std::string PickRandomName();
// One of the names separated by single blanks, drawn uniformly.
std::string PickRandomNameByDict(std::string_view names);
// Uniform in [0, n) (n > 0).
int64_t PickRandomNumber(int64_t n);

}  // namespace framework::core::util
