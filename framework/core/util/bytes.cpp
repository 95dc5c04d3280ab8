/*
 * Converts integers to and from big-endian bytes, gives views that share storage, and tests,
 * searches and replaces bytes, with no state carried from one call to the next.
 */
#include "framework/core/util/bytes.h"

namespace framework::core::util {

uint32_t BytesToUint32(std::string_view b) {
  uint32_t x = 0;
  // Earlier bytes are shifted out at the top: 01 02 03 04 05 leaves 0x02030405, which is 33752069.
  for (unsigned char c : b) x = (x << 8) | c;
  return x;
}

void Uint32toBytes(std::span<uint8_t> b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

std::string Int64ToBytes(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

int64_t BytesToInt64(std::string_view b) {
  uint64_t x = 0;
  size_t n = b.size() < 8 ? b.size() : 8;
  // The cast to unsigned char matters: a negative char would be sign-extended and overwrite the
  // bytes already gathered.
  for (size_t i = 0; i < n; ++i) x = (x << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<int64_t>(x);
}

std::string_view UnsafeBytesToString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const uint8_t> UnsafeStringToBytes(std::string_view s) {
  // Gives an empty text a non-null address, since the data pointer of an empty view may be null.
  static const uint8_t kEmpty = 0;
  if (s.empty()) return {&kEmpty, 0};
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReplaceByte(std::string_view data, std::string_view old, std::string_view with) {
  std::string out;
  if (old.empty()) {
    // Go inserts `with` before every UTF-8 sequence and at the end.
    out.reserve(data.size() + (data.size() + 1) * with.size());
    size_t i = 0;
    out += with;
    while (i < data.size()) {
      auto c = static_cast<unsigned char>(data[i]);
      // The lead byte tells the sequence length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
      // Other bytes, stray continuation bytes among them, count as 1.
      size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
      // A sequence cut off by the end of the data is taken byte by byte, which also keeps the
      // check below within bounds.
      if (i + len > data.size()) len = 1;
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(data[i + k]) & 0xc0) != 0x80) {
          len = 1;
          break;
        }
      }
      out.append(data.substr(i, len));
      out += with;
      i += len;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = data.find(old, start);
    if (at == std::string_view::npos) break;
    out.append(data.substr(start, at - start));
    out.append(with);
    // Goes on after the match, so matches never overlap: "aa" in "aaa" is replaced once and the
    // last "a" stays.
    start = at + old.size();
  }
  out.append(data.substr(start));
  return out;
}

bool BytesHasPrefix(std::string_view data, std::string_view prefix) {
  if (data.empty() || prefix.empty()) return false;
  if (prefix.size() == 1) return data[0] == prefix[0];
  return data.starts_with(prefix);
}

bool BytesHasSuffix(std::string_view data, std::string_view suffix) {
  if (data.empty() || suffix.empty()) return false;
  if (suffix.size() == 1) return data.back() == suffix[0];
  return data.ends_with(suffix);
}

bool LimitedBytesSearch(std::string_view data, std::string_view term, int64_t limit) {
  if (term.empty()) return false;
  size_t matched = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (static_cast<int64_t>(i) > limit) return false;
    if (matched != 0) {
      // A full match is noticed only on the next byte, before term[matched] could be read past its
      // end. For "ab" in "abx" that is at i = 2, so limit 2 gives true and limit 1 gives false.
      if (matched == term.size()) return true;
      if (data[i] == term[matched]) {
        ++matched;
      } else {
        matched = 0;  // the byte is not tried again as a first byte
      }
    } else if (data[i] == term[0]) {
      matched = 1;
    }
  }
  return false;
}

void WalkBytesAndReplace(std::span<uint8_t> data, uint8_t old, uint8_t with) {
  for (uint8_t& b : data) {
    if (b == old) b = with;
  }
}

void WalkBytesAndReplace(std::string& data, char old, char with) {
  for (char& c : data) {
    if (c == old) c = with;
  }
}

}  // namespace framework::core::util
