// File: base64.cpp
#include "framework/core/lang/base64.h"

namespace framework::core::lang {

namespace {

// Go's base64.StdEncoding.Decode; `bad` receives the offset of Go's
// CorruptInputError.
template <class Out>
bool Decode(std::string_view src, Out& out, size_t& bad) {
  using Byte = typename Out::value_type;
  // Gives the 6-bit value of a base64 letter, or -1 for anything else, including '=' and newlines.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  out.clear();
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint32_t d[4] = {0, 0, 0, 0};
    size_t j = 0;
    bool end = false;
    while (j < 4) {
      if (si == src.size()) {
        if (j == 0) return true;
        // The input ended inside a group. For "abc" both si and j are 3, so the offset is 0, where
        // the group began.
        bad = si - j;
        return false;
      }
      char in = src[si++];
      int v = val(in);
      if (v >= 0) {
        d[j++] = static_cast<uint32_t>(v);
        continue;
      }
      if (newline(in)) continue;
      // Padding needs two letters before it, as one letter carries only 6 bits. si is already past
      // the character: for "a*cd" it is 2 and the offset is 1.
      if (in != '=' || j < 2) {
        bad = si - 1;
        return false;
      }
      // After two letters a second '=' is required, with newlines allowed in between; after three,
      // one is enough.
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) {
          bad = src.size();
          return false;
        }
        if (src[si] != '=') {
          bad = si - 1;
          return false;
        }
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      // Only newlines may follow the padding.
      if (si < src.size()) {
        bad = si;
        return false;
      }
      end = true;
      break;
    }
    // Missing letters count as zero bits. "YQ==" gives 24 and 16, so bits is 0x610000 and just the
    // top byte, 'a', is written.
    uint32_t bits = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
    out.push_back(static_cast<Byte>(bits >> 16));
    if (j >= 3) out.push_back(static_cast<Byte>(bits >> 8));
    if (j >= 4) out.push_back(static_cast<Byte>(bits));
    if (end) return true;
  }
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = out.size();
  // Grows `out` once, keeping its earlier text: 4 bytes need 8 characters. `bytes` must not point
  // into `out`, whose buffer may move here.
  out.resize(pos + (n + 2) / 3 * 4);
  char* d = out.data() + pos;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = kTable[(v >> 6) & 63];
    *d++ = kTable[v & 63];
  }
  // One leftover byte fills two letters and two '=' ("a" becomes "YQ=="); two bytes fill three
  // letters and one '='.
  if (n - i == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *d++ = kTable[v >> 18];
    *d++ = kTable[(v >> 12) & 63];
    *d++ = kTable[(v >> 6) & 63];
    *d++ = '=';
  }
}

// `out` is cleared first and, on failure, keeps the bytes decoded before the error. `bad` may be
// null and is written only on failure.
bool DecodeBase64(std::string_view text, std::string& out, size_t* bad) {
  size_t at = 0;
  bool ok = Decode(text, out, at);
  if (!ok && bad != nullptr) *bad = at;
  return ok;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, size_t* bad) {
  size_t at = 0;
  bool ok = Decode(text, out, at);
  if (!ok && bad != nullptr) *bad = at;
  return ok;
}

void AppendBase64RawURL(std::string& out, std::string_view bytes) {
  // Marks where the new text begins, so that '=', '+' and '/' already in `out` stay as they are.
  // The byte 0xff is appended as "/w==" and ends up as "_w".
  const size_t from = out.size();
  AppendBase64(out, bytes);
  while (out.size() > from && out.back() == '=') out.pop_back();
  for (size_t i = from; i < out.size(); i++) {
    if (out[i] == '+') out[i] = '-';
    if (out[i] == '/') out[i] = '_';
  }
}

}  // namespace framework::core::lang
