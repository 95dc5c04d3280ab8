/*
 * Stores header fields in one flat vector of name and value pairs, in the order they were added.
 * Set and Add canonicalise the name on the way in, so lookups scan the vector with Matches, which
 * compares against that stored form without building a new string. Write leaves the vector as it
 * is and sorts pointers to its fields instead. HasToken and the token table work on plain text and
 * don't depend on a Header.
 */
#include "framework/lib/httpserver/header.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace framework::lib::httpserver {

namespace lang = framework::core::lang;

namespace {

// Whether a stored (canonical) name is what `name` canonicalises to: the
// same bytes, or the same letters in another case when `name` is made of
// token bytes only (others are never canonicalised, so only match exactly).
bool Matches(std::string_view stored, std::string_view name) {
  if (stored == name) return true;
  if (stored.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    // A name with a blank or colon is stored unchanged, so "bad name" and "Bad name" are two
    // different fields, while "VARY" finds "Vary".
    if (!internal::isTokenByte(name[i]) || lang::ToLowerASCII(stored[i]) != lang::ToLowerASCII(name[i])) return false;
  }
  return true;
}

}  // namespace

namespace internal {

namespace {
// Lookup table for isTokenByte, filled by a constexpr constructor so that it is ready before any
// run-time initialisation could ask for it. Bytes of 0x80 and above stay false.
struct TokenBytes {
  bool is[256] = {};
  constexpr TokenBytes() {
    for (int c = 0; c < 256; c++) {
      is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) is[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TokenBytes kTokenBytes;
}  // namespace

bool isTokenByte(char c) { return kTokenBytes.is[static_cast<unsigned char>(c)]; }

}  // namespace internal

// Cuts off one item per round: "keep-alive, Upgrade" gives "keep-alive", then " Upgrade", which is
// trimmed before the compare. An empty value has no items and returns false.
bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (lang::EqualFoldASCII(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// The flag is set at the start and after each "-", so "X-REQUEST-ID" becomes "X-Request-Id". A
// non-token byte drops the partly changed copy and returns the input as it came.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!internal::isTokenByte(c)) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The view points into the stored value, so it must not be used after the field is changed or
// removed. A field with an empty value looks like an absent one here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (Matches(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (Matches(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return Matches(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return Matches(f.first, name); });
  if (first == fields_.end()) {
    reserveFirst();
    fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
    return;
  }
  // The first match keeps its place in the order and takes the new value; later matches are
  // removed, so the name is left with one field.
  first->second.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return Matches(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  reserveFirst();
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::reserveFirst() {
  // Replies mostly carry a few fields: one allocation rather than growing by one.
  constexpr size_t kFirst = 4;
  if (fields_.capacity() == 0) fields_.reserve(kFirst);
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return Matches(f.first, name); }),
                fields_.end());
}

void Header::Write(std::string& out) const {
  // A reply rarely has more than a handful of fields: sort pointers to them
  // on the stack.
  constexpr size_t kOnStack = 16;
  const Field* stack[kOnStack];
  std::vector<const Field*> heap;
  const Field** order = stack;
  if (fields_.size() > kOnStack) {
    heap.resize(fields_.size());
    order = heap.data();
  }
  const size_t n = fields_.size();
  for (size_t i = 0; i < n; i++) order[i] = &fields_[i];
  // Names compare by byte and values are left out, so fields with equal names count as ties and
  // both sorts, being stable, keep their order of arrival.
  auto byName = [](const Field* a, const Field* b) { return a->first < b->first; };
  if (n <= kOnStack) {
    // Insertion sort: stable, and std::stable_sort would allocate a buffer.
    for (size_t i = 1; i < n; i++) {
      const Field* f = order[i];
      size_t j = i;
      for (; j > 0 && byName(f, order[j - 1]); j--) order[j] = order[j - 1];
      order[j] = f;
    }
  } else {
    std::stable_sort(order, order + n, byName);
  }
  for (const Field* f : std::span<const Field*>(order, n)) {
    out.append(f->first).append(": ");
    const size_t start = out.size();
    out.append(f->second);
    const std::string_view v = f->second;
    // A CR or LF would end the line early and let the rest of the value be read as another field.
    // Blanks replace them one for one, and the scan begins at start so that line ends already
    // written stay intact.
    if (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size())) {
      for (size_t i = start; i < out.size(); i++) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      }
    }
    out.append("\r\n");
  }
}

}  // namespace framework::lib::httpserver
