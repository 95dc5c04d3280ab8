/*
 * Replaces HTML character references by the UTF-8 bytes they stand for, in one pass from left to
 * right. A reference that cannot be decoded loses nothing: its "&" is copied and the scan goes on
 * with the next character.
 */
#include "pressleaf/internal/pipeline/entities.h"

#include <cstdlib>
#include <map>

namespace pressleaf::pipeline {

namespace {

void appendUTF8(std::string& out, unsigned long cp) {
  // Zero, surrogates and values above 0x10FFFF are no usable characters and become the replacement
  // character U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const std::map<std::string_view, unsigned long>& named() {
  static const std::map<std::string_view, unsigned long> table = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
      {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"laquo", 0xAB},    {"raquo", 0xBB},    {"middot", 0xB7},   {"times", 0xD7},
      {"divide", 0xF7},  {"deg", 0xB0},      {"euro", 0x20AC},   {"sect", 0xA7},     {"para", 0xB6},
  };
  return table;
}

}  // namespace

std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // The limit keeps a stray "&" from pairing with a distant ";": at most 31 characters may stand
    // between them.
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The number counts only if strtoul used up every digit, so "&#12a;" and "&#x;" stay as
      // written. An overflow yields the largest unsigned long, which appendUTF8 replaces.
      if (!digits.empty() && end && *end == '\0') {
        appendUTF8(out, cp);
        i = semi;
        continue;
      }
    } else if (auto it = named().find(ref); it != named().end()) {
      appendUTF8(out, it->second);
      // Continuing after the ";" means the output is not decoded again: "&amp;lt;" becomes "&lt;",
      // not "<".
      i = semi;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace pressleaf::pipeline
