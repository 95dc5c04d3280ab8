/*
 * Reads and edits JSON text by index, without building a tree. A getter and a setter share one
 * path walk, which first checks that the text starts with a well-formed value and then steps down
 * the path, narrowing a start/end pair to the value reached. The getter answers with a view into
 * the caller's text; the setter builds a new string from the untouched parts around that pair.
 * When the path breaks off, the walk still reports how deep it got, and the setter creates the
 * missing levels from there.
 */
#include "framework/lib/briskhttp/request_ctx_json.h"

#include <cstddef>

#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp::internal {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An index at or past the end, npos included, comes back unchanged, so callers can pass on a
// failed skip and test once afterwards.
size_t skipWS(std::string_view d, size_t i) {
  while (i < d.size() && isWS(d[i])) ++i;
  return i;
}

// d[i] is '"'; gives the index after the closing quote, or npos.
size_t skipString(std::string_view d, size_t i) {
  for (++i; i < d.size(); ++i) {
    if (d[i] == '\\') {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      // Escapes are neither decoded nor checked.
      ++i;
    } else if (d[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

size_t skipLiteral(std::string_view d, size_t i, std::string_view lit) {
  return d.substr(i, lit.size()) == lit ? i + lit.size() : npos;
}

size_t skipNumber(std::string_view d, size_t i) {
  size_t start = i;
  bool digit = false;
  for (; i < d.size(); ++i) {
    char c = d[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') {
      break;
    }
  }
  // A lone "-" has no digit and gives npos, as does any character that cannot begin a value, since
  // skipValue sends those here.
  return digit && i > start ? i : npos;
}

// Gives the index after the value that starts at or after i (leading blanks
// skipped), or npos when the text there is not a well-formed value.
size_t skipValue(std::string_view d, size_t i, int depth = 0) {
  i = skipWS(d, i);
  // The depth limit bounds the recursion, so deeply nested input is refused instead of exhausting
  // the stack.
  if (i >= d.size() || depth > 10000) return npos;
  switch (d[i]) {
    case '"':
      return skipString(d, i);
    case '{': {
      i = skipWS(d, i + 1);
      if (i < d.size() && d[i] == '}') return i + 1;
      for (;;) {
        if (i >= d.size() || d[i] != '"') return npos;
        // An unclosed key gives npos, which skipWS passes through to the bounds test below.
        i = skipWS(d, skipString(d, i));
        if (i >= d.size() || d[i] != ':') return npos;
        i = skipValue(d, i + 1, depth + 1);
        if (i == npos) return npos;
        i = skipWS(d, i);
        if (i >= d.size()) return npos;
        if (d[i] == '}') return i + 1;
        if (d[i] != ',') return npos;
        i = skipWS(d, i + 1);
      }
    }
    case '[': {
      i = skipWS(d, i + 1);
      if (i < d.size() && d[i] == ']') return i + 1;
      for (;;) {
        i = skipValue(d, i, depth + 1);
        if (i == npos) return npos;
        i = skipWS(d, i);
        if (i >= d.size()) return npos;
        if (d[i] == ']') return i + 1;
        if (d[i] != ',') return npos;
        ++i;
      }
    }
    case 't':
      return skipLiteral(d, i, "true");
    case 'f':
      return skipLiteral(d, i, "false");
    case 'n':
      return skipLiteral(d, i, "null");
    default:
      return skipNumber(d, i);
  }
}

// "[n]": true and n.
bool indexKey(std::string_view k, size_t& n) {
  // At least three characters are needed, so "[]" is a name and not an index.
  if (k.size() < 3 || k.front() != '[' || k.back() != ']') return false;
  n = 0;
  for (char c : k.substr(1, k.size() - 2)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

struct span {
  size_t start = npos;
  size_t end = npos;
};

// The member k of the well-formed object at d[s.start], or an empty span.
span findMember(std::string_view d, span s, std::string_view k) {
  size_t i = skipWS(d, s.start + 1);
  if (d[i] == '}') return {};
  for (;;) {
    size_t keyEnd = skipString(d, i);
    // Drops both quotes: in {"ab":1}, i is 1 and keyEnd 5, so the length is 5 - 1 - 2 = 2.
    std::string_view key = d.substr(i + 1, keyEnd - i - 2);
    size_t vs = skipWS(d, skipWS(d, keyEnd) + 1);
    size_t ve = skipValue(d, vs);
    if (key == k) return {vs, ve};
    i = skipWS(d, ve);
    if (d[i] != ',') return {};
    i = skipWS(d, i + 1);
  }
}

// Element n of the well-formed array at d[s.start], or an empty span.
span findElement(std::string_view d, span s, size_t n) {
  size_t i = skipWS(d, s.start + 1);
  if (d[i] == ']') return {};
  for (size_t idx = 0;; ++idx) {
    size_t ve = skipValue(d, i);
    if (idx == n) return {i, ve};
    i = skipWS(d, ve);
    if (d[i] != ',') return {};
    i = skipWS(d, i + 1);
  }
}

struct location {
  span value;        // the deepest value found (the whole document at depth 0)
  size_t depth = 0;  // path elements found
  lang::error err;
};

location locate(std::string_view d, const std::vector<std::string_view>& path) {
  location loc;
  size_t start = skipWS(d, 0);
  // Validates the whole value once, which the unchecked scans below rely on. Text after that value
  // is not looked at.
  size_t end = skipValue(d, start);
  if (end == npos) {
    loc.err = ErrMalformedJSON();
    return loc;
  }
  loc.value = {start, end};
  for (std::string_view k : path) {
    span next;
    size_t n = 0;
    char open = d[loc.value.start];
    // The form of the path element decides: "[0]" is looked up only in arrays, a name only in
    // objects. Any other pairing leaves next empty.
    if (indexKey(k, n)) {
      if (open == '[') next = findElement(d, loc.value, n);
    } else if (open == '{') {
      next = findMember(d, loc.value, k);
    }
    if (next.start == npos) {
      // value and depth keep the last hit for jsonSet: for {"a":{"b":1}} and the path a, c they
      // are the inner object, 5 to 12, and 1.
      loc.err = ErrKeyPathNotFound();
      return loc;
    }
    loc.value = next;
    ++loc.depth;
  }
  return loc;
}

void appendKey(std::string& out, std::string_view k) {
  out.push_back('"');
  for (char c : k) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The value nested under the remaining path elements: {"k":...} for a
// name, [...] for an index.
std::string nested(const std::vector<std::string_view>& path, size_t from, std::string_view value) {
  // An index opens a one-element array whatever its number: a, [3] with value 1 gives {"a":[1]}.
  // Closers are collected in opening order and appended reversed.
  std::string out;
  std::string closing;
  for (size_t i = from; i < path.size(); ++i) {
    size_t n = 0;
    if (indexKey(path[i], n)) {
      out.push_back('[');
      closing.push_back(']');
    } else {
      out.push_back('{');
      appendKey(out, path[i]);
      out.push_back(':');
      closing.push_back('}');
    }
  }
  out.append(value);
  out.append(closing.rbegin(), closing.rend());
  return out;
}

}  // namespace

const lang::error& ErrKeyPathNotFound() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const lang::error& err = *new lang::error(lang::NewError("Key path not found"));
  return err;
}

const lang::error& ErrMalformedJSON() {
  static const lang::error& err = *new lang::error(lang::NewError("Malformed JSON error"));
  return err;
}

// The text found is a view into data, which must outlive it. A string loses its quotes but keeps
// its escapes undecoded.
jsonFound jsonGet(std::string_view data, const std::vector<std::string_view>& path) {
  location loc = locate(data, path);
  if (loc.err) return {{}, jsonType::NotExist, loc.err};
  std::string_view v = data.substr(loc.value.start, loc.value.end - loc.value.start);
  switch (v.front()) {
    case '"':
      return {v.substr(1, v.size() - 2), jsonType::String, nullptr};
    case '{':
      return {v, jsonType::Object, nullptr};
    case '[':
      return {v, jsonType::Array, nullptr};
    case 't':
    case 'f':
      return {v, jsonType::Boolean, nullptr};
    case 'n':
      return {v, jsonType::Null, nullptr};
    default:
      return {v, jsonType::Number, nullptr};
  }
}

// setValue is inserted as it stands, so it must already be JSON; a string needs its own quotes.
lang::Result<std::string> jsonSet(std::string_view data, std::string_view setValue,
                                  const std::vector<std::string_view>& path) {
  if (path.empty()) return std::unexpected(ErrKeyPathNotFound());
  location loc = locate(data, path);
  std::string out;
  if (!loc.err) {
    out.append(data.substr(0, loc.value.start));
    out.append(setValue);
    out.append(data.substr(loc.value.end));
    return out;
  }
  if (loc.err != ErrKeyPathNotFound()) return std::unexpected(loc.err);
  span v = loc.value;
  // Adds an entry at the end of the object or array v.
  auto appendEntry = [&](char closing, std::string_view entry) {
    // Inserts just before the closing bracket: adding "b":2 to {"a":1} has close at 6 and gives
    // {"a":1,"b":2}. The comma is left out when the container is empty.
    size_t close = v.end - 1;
    bool empty = data[skipWS(data, v.start + 1)] == closing;
    out.append(data.substr(0, close));
    if (!empty) out.push_back(',');
    out.append(entry);
    out.append(data.substr(close));
    return out;
  };
  if (data[v.start] == '{') {
    std::string member;
    // path[loc.depth] is the first element not found; the ones after it are wrapped inside the new
    // member.
    appendKey(member, path[loc.depth]);
    member.push_back(':');
    member.append(nested(path, loc.depth + 1, setValue));
    return appendEntry('}', member);
  }
  size_t index = 0;
  if (data[v.start] == '[' && indexKey(path[loc.depth], index)) {
    // A missing index of an array: the element is added at its end.
    return appendEntry(']', nested(path, loc.depth + 1, setValue));
  }
  // At depth 0 the value in the way is the whole document, which is not replaced.
  if (loc.depth == 0) return std::unexpected(ErrKeyPathNotFound());
  // A scalar or an array in the way is replaced by the missing levels.
  out.append(data.substr(0, v.start));
  // Starts at loc.depth itself, since that level is missing too: {"a":5} with the path a, b and
  // value 1 becomes {"a":{"b":1}}.
  out.append(nested(path, loc.depth, setValue));
  out.append(data.substr(v.end));
  return out;
}

}  // namespace framework::lib::briskhttp::internal
