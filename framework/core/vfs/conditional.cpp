// The conditional requests of RFC 7232 as the file server evaluates them.
// The server sets no entity tag itself: tags are compared with an "Etag"
// header an outer handler may have put on the reply.
#include <string>

#include "framework/core/lang/strings.h"
#include "framework/core/vfs/file_server_internal.h"
#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::core::vfs::internal {

namespace briskhttp = framework::lib::briskhttp;

namespace {

bool isGetOrHead(const httpserver::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// Rounds down rather than towards zero, so half a second before the epoch becomes -1 and not 0.
int64_t unixSeconds(lang::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The list scan shared by If-Match and If-None-Match: `star` on "*",
// `match(tag)` decides a tag; an unreadable rest ends the scan.
template <class Match>
condResult scanList(std::string_view list, condResult star, condResult matched, condResult otherwise, Match match) {
  // Each pass drops a comma or consumes a tag, so the scan ends. With `"a", "b"` the first pass
  // tests `"a"` and leaves `, "b"`, the next drops the comma, and the third tests `"b"`. Empty
  // elements are skipped the same way.
  for (;;) {
    list = trimBlanks(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return star;
    const scannedETag t = scanETag(list);
    if (t.etag.empty()) break;
    if (match(t.etag)) return matched;
    list = t.remain;
  }
  return otherwise;
}

}  // namespace

std::string_view trimBlanks(std::string_view s) { return lang::Trim(s, " \t\r\n"); }

// Splits the first entity tag off `s`; the tag keeps its quotes and its W/ prefix. `W/"x", "y"`
// gives the tag `W/"x"` and the rest `, "y"`. An empty tag in the result means that none could be
// read.
scannedETag scanETag(std::string_view s) {
  s = trimBlanks(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // `start` is 2 only when the prefix was found, so the subtraction cannot wrap. A tag needs at
  // least its two quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Blanks, control characters and DEL make the tag unreadable; the quote, 0x22, was handled
    // above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag begins with W, so it fails here even against itself. Since both are equal, testing
// one of them is enough.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// Ignores the weak marker on either side: `W/"1"` matches `"1"`.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Tries three layouts in turn; when none fits, the caller gets the error of the last.
lang::Result<lang::Time> parseHTTPTime(std::string_view text) {
  if (auto t = briskhttp::ParseHTTPDate(text)) return t;
  if (auto t = lang::ParseTime("Monday, 02-Jan-06 15:04:05 MST", text)) return t;
  return lang::ParseTime("Mon Jan _2 15:04:05 2006", text);
}

// A default-constructed time stands for an unknown modification time, for which the date
// conditions are not evaluated.
bool isZeroTime(lang::Time t) { return t == lang::Time(); }

condResult checkIfMatch(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string_view im = r.Header.Get("If-Match");
  if (im.empty()) return condResult::none;
  const std::string etag(w.Header().Get("Etag"));
  // Without an "Etag" on the reply no tag can match, so only "*" passes. A header that is present
  // but unreadable counts as a failed condition, not as a missing one.
  return scanList(im, condResult::isTrue, condResult::isTrue, condResult::isFalse,
                  [&](std::string_view tag) { return etagStrongMatch(tag, etag); });
}

condResult checkIfNoneMatch(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string_view inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return condResult::none;
  const std::string etag(w.Header().Get("Etag"));
  // The results are turned round compared with If-Match: a match means the client already has this
  // content, so the condition is false.
  return scanList(inm, condResult::isFalse, condResult::isFalse, condResult::isTrue,
                  [&](std::string_view tag) { return etagWeakMatch(tag, etag); });
}

condResult checkIfUnmodifiedSince(const httpserver::Request& r, lang::Time modtime) {
  const std::string_view ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return condResult::none;
  auto t = parseHTTPTime(ius);
  if (!t) return condResult::none;
  // HTTP dates carry whole seconds while the file time may be finer. A file changed at 10.7 s and
  // announced as 10 must still count as unmodified, which 10.7 < 11 gives.
  return modtime < *t + std::chrono::seconds(1) ? condResult::isTrue : condResult::isFalse;
}

condResult checkIfModifiedSince(const httpserver::Request& r, lang::Time modtime) {
  if (!isGetOrHead(r)) return condResult::none;
  const std::string_view ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return condResult::none;
  auto t = parseHTTPTime(ims);
  if (!t) return condResult::none;
  return modtime < *t + std::chrono::seconds(1) ? condResult::isFalse : condResult::isTrue;
}

condResult checkIfRange(httpserver::ResponseWriter& w, const httpserver::Request& r, lang::Time modtime) {
  if (!isGetOrHead(r)) return condResult::none;
  const std::string_view ir = r.Header.Get("If-Range");
  if (ir.empty()) return condResult::none;
  // The header holds either a tag or a date, so a tag is tried first. Only a strong match will do,
  // because the client joins the range to bytes it already has.
  if (const scannedETag t = scanETag(ir); !t.etag.empty()) {
    return etagStrongMatch(t.etag, w.Header().Get("Etag")) ? condResult::isTrue : condResult::isFalse;
  }
  if (isZeroTime(modtime)) return condResult::isFalse;
  auto t = parseHTTPTime(ir);
  // Unlike in the other date checks, an unreadable date is a failed condition here, which makes
  // the caller send the whole content.
  if (!t) return condResult::isFalse;
  return unixSeconds(*t) == unixSeconds(modtime) ? condResult::isTrue : condResult::isFalse;
}

void writeNotModified(httpserver::ResponseWriter& w) {
  httpserver::Header& h = w.Header();
  // The header changes have to come before WriteHeader, which sends them. Last-Modified is dropped
  // only when an "Etag" remains to identify the content.
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

preconditions checkPreconditions(httpserver::ResponseWriter& w, const httpserver::Request& r, lang::Time modtime) {
  condResult ch = checkIfMatch(w, r);
  // The date is consulted only when there is no If-Match; the switch below treats If-None-Match
  // and If-Modified-Since the same way.
  if (ch == condResult::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == condResult::isFalse) {
    w.WriteHeader(412);
    // `done` tells the caller that the reply is already out and nothing more may be written.
    return {true, {}};
  }
  switch (checkIfNoneMatch(w, r)) {
    case condResult::isFalse:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return {true, {}};
    case condResult::none:
      if (checkIfModifiedSince(r, modtime) == condResult::isFalse) {
        writeNotModified(w);
        return {true, {}};
      }
      break;
    case condResult::isTrue:
      break;
  }
  preconditions out;
  out.range = std::string(r.Header.Get("Range"));
  // A failed If-Range is no error: the range is dropped and the reply carries the whole content. A
  // missing If-Range keeps the range.
  if (!out.range.empty() && checkIfRange(w, r, modtime) == condResult::isFalse) out.range.clear();
  return out;
}

}  // namespace framework::core::vfs::internal
