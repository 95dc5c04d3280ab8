/*
 * Parses and writes cookies in their Set-Cookie form, and splits and joins the cookie lists of
 * request and response headers. Both parsers run on one scanner, which cuts text at semicolons and
 * hands out a key and a value per part. For a Set-Cookie value the first part is the cookie itself
 * and the rest are attributes; for a request each non-blank part becomes a list entry. Writing
 * goes through a single append routine that the other output forms call. Cookies can be drawn from
 * a shared pool and are emptied on their return.
 */
#include "framework/lib/briskhttp/cookie.h"

#include "framework/core/lang/strings.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/uri.h"

namespace framework::lib::briskhttp {

const lang::error& errNoCookies() {
  static const lang::error& err = *new lang::error(lang::NewError("no cookies found"));
  return err;
}

// buf_ is left alone on purpose: Parse passes a view of it to ParseBytes, which calls Reset before
// it scans that text.
void Cookie::Reset() {
  key_.clear();
  value_.clear();
  expire_ = CookieExpireUnlimited;
  maxAge_ = 0;
  domain_.clear();
  path_.clear();
  httpOnly_ = false;
  secure_ = false;
  sameSite_ = CookieSameSiteDisabled;
}

void Cookie::CopyTo(const Cookie& src) {
  // Without this check, copying a cookie onto itself would clear the source before it is read.
  if (&src == this) return;
  Reset();
  key_.assign(src.key_);
  value_.assign(src.value_);
  expire_ = src.expire_;
  maxAge_ = src.maxAge_;
  domain_.assign(src.domain_);
  path_.assign(src.path_);
  httpOnly_ = src.httpOnly_;
  secure_ = src.secure_;
  sameSite_ = src.sameSite_;
}

void Cookie::SetPath(std::string_view path) {
  // The copy in buf_ keeps the input intact while path_ is written, even if path is a view of
  // path_ itself.
  buf_.assign(path);
  normalizePath(path_, buf_);
}

void Cookie::SetSameSite(CookieSameSite mode) {
  sameSite_ = mode;
  // Changing to another mode later does not clear secure again.
  if (mode == CookieSameSiteNoneMode) secure_ = true;
}

namespace {
void AppendAttr(std::string& dst, std::string_view name) {
  dst.append("; ");
  dst.append(name);
}
void AppendAttr(std::string& dst, std::string_view name, std::string_view value) {
  AppendAttr(dst, name);
  dst.push_back('=');
  dst.append(value);
}
}  // namespace

// Without a key only the value is written, with no "=" before it.
std::string& Cookie::AppendBytes(std::string& dst) const {
  if (!key_.empty()) {
    dst.append(key_);
    dst.push_back('=');
  }
  dst.append(value_);
  // A positive max age takes precedence, and the expiry is then left out: with 60 and a date both
  // set, only "; max-age=60" appears. Zero or a negative number is not written and lets the expiry
  // through.
  if (maxAge_ > 0) {
    AppendAttr(dst, "max-age");
    dst.push_back('=');
    AppendUint(dst, maxAge_);
  } else if (expire_ != CookieExpireUnlimited) {
    AppendAttr(dst, "expires");
    dst.push_back('=');
    AppendHTTPDate(dst, expire_);
  }
  if (!domain_.empty()) AppendAttr(dst, "domain", domain_);
  if (!path_.empty()) AppendAttr(dst, "path", path_);
  if (httpOnly_) AppendAttr(dst, "HttpOnly");
  if (secure_) AppendAttr(dst, "secure");
  switch (sameSite_) {
    case CookieSameSiteDefaultMode:
      AppendAttr(dst, "SameSite");
      break;
    case CookieSameSiteLaxMode:
      AppendAttr(dst, "SameSite", "Lax");
      break;
    case CookieSameSiteStrictMode:
      AppendAttr(dst, "SameSite", "Strict");
      break;
    case CookieSameSiteNoneMode:
      AppendAttr(dst, "SameSite", "None");
      break;
    default:
      break;
  }
  return dst;
}

std::string_view Cookie::Bytes() {
  buf_.clear();
  AppendBytes(buf_);
  return buf_;
}

std::string Cookie::String() const {
  std::string out;
  AppendBytes(out);
  return out;
}

IOResult Cookie::WriteTo(Writer& w) { return w.Write(Bytes()); }

lang::error Cookie::Parse(std::string_view src) {
  // The copy allows src to be a view of this cookie's own key or value, which ParseBytes clears
  // before it scans.
  buf_.assign(src);
  return ParseBytes(buf_);
}

// Starts from an empty cookie, so nothing of the earlier content survives, even on failure. A bad
// max-age or expires stops the parse with the fields read so far still set; unknown attributes are
// skipped. src must not view fields that Reset clears.
lang::error Cookie::ParseBytes(std::string_view src) {
  Reset();
  cookieScanner s{src};
  argsKV& kv = bufKV_;
  if (!s.next(kv)) return errNoCookies();
  key_.assign(kv.key);
  value_.assign(kv.value);

  while (s.next(kv)) {
    if (!kv.key.empty()) {
      // Setting bit 0x20 lower-cases an ASCII letter, so one case covers "Max-Age" and "max-age".
      // It merely narrows the choice; the full comparison inside decides.
      switch (kv.key[0] | 0x20) {
        case 'm':
          if (lang::EqualFoldASCII(kv.key, "max-age")) {
            auto n = ParseUint(kv.value);
            if (!n) return n.error();
            maxAge_ = *n;
          }
          break;
        case 'e':
          if (lang::EqualFoldASCII(kv.key, "expires")) {
            auto t = ParseHTTPDate(kv.value);
            if (!t) {
              // Second attempt for the older dashed form, such as "Tue, 10-Nov-2009 23:00:00 GMT".
              // The error returned is the one from this attempt.
              t = parseDateLayout("Mon, 02-Jan-2006 15:04:05 MST", kv.value);
              if (!t) return t.error();
            }
            expire_ = *t;
          }
          break;
        case 'd':
          if (lang::EqualFoldASCII(kv.key, "domain")) domain_.assign(kv.value);
          break;
        case 'p':
          if (lang::EqualFoldASCII(kv.key, "path")) path_.assign(kv.value);
          break;
        case 's':
          // The empty check protects value[0] below. Modes are stored directly, not through
          // SetSameSite, so "SameSite=None" alone leaves secure off.
          if (lang::EqualFoldASCII(kv.key, "SameSite") && !kv.value.empty()) {
            switch (kv.value[0] | 0x20) {
              case 'l':
                if (lang::EqualFoldASCII(kv.value, "Lax")) sameSite_ = CookieSameSiteLaxMode;
                break;
              case 's':
                if (lang::EqualFoldASCII(kv.value, "Strict")) sameSite_ = CookieSameSiteStrictMode;
                break;
              case 'n':
                if (lang::EqualFoldASCII(kv.value, "None")) sameSite_ = CookieSameSiteNoneMode;
                break;
              default:
                break;
            }
          }
          break;
        default:
          break;
      }
    } else if (!kv.value.empty()) {
      switch (kv.value[0] | 0x20) {
        case 'h':
          if (lang::EqualFoldASCII(kv.value, "HttpOnly")) httpOnly_ = true;
          break;
        case 's':
          if (lang::EqualFoldASCII(kv.value, "secure")) {
            secure_ = true;
          } else if (lang::EqualFoldASCII(kv.value, "SameSite")) {
            sameSite_ = CookieSameSiteDefaultMode;
          }
          break;
        default:
          break;
      }
    }
  }
  return nullptr;
}

// Blanks go first, then the quotes, so blanks inside quotes are kept: ` "a b " ` becomes `a b `. A
// lone quote character stays, because a pair needs at least two characters.
void decodeCookieArg(std::string& dst, std::string_view src, bool removeQuotes) {
  while (!src.empty() && src.front() == ' ') src.remove_prefix(1);
  while (!src.empty() && src.back() == ' ') src.remove_suffix(1);
  if (removeQuotes && src.size() > 1 && src.front() == '"' && src.back() == '"') {
    src = src.substr(1, src.size() - 2);
  }
  dst.assign(src);
}

// Only the first "=" of a part splits it: "a=b=c; d" gives key "a" with value "b=c", then an empty
// key with value "d", then false. Quotes do not shield a semicolon. An empty part between two
// semicolons still returns true, with both strings empty.
bool cookieScanner::next(argsKV& kv) {
  if (b.empty()) return false;
  bool isKey = true;
  size_t k = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (c == '=') {
      if (isKey) {
        isKey = false;
        decodeCookieArg(kv.key, b.substr(0, i), false);
        k = i + 1;
      }
    } else if (c == ';') {
      // kv is reused between calls, so the key of an earlier part must be cleared when this one
      // has none.
      if (isKey) kv.key.clear();
      decodeCookieArg(kv.value, b.substr(k, i - k), true);
      b = b.substr(i + 1);
      return true;
    }
  }
  if (isKey) kv.key.clear();
  decodeCookieArg(kv.value, b.substr(k), true);
  b = {};
  return true;
}

void parseRequestCookies(argsList& cookies, std::string_view src) {
  cookieScanner s{src};
  // The scanner writes straight into a list entry allocated ahead, and a blank part leaves that
  // entry for the next one. For "a=1;;b=2" three parts are scanned but two pairs kept. One spare
  // entry is left at the end, and releaseArg removes it.
  argsKV* kv = &allocArg(cookies);
  kv->noValue = false;
  while (s.next(*kv)) {
    if (!kv->key.empty() || !kv->value.empty()) {
      kv = &allocArg(cookies);
      kv->noValue = false;
    }
  }
  releaseArg(cookies);
}

std::string& appendRequestCookieBytes(std::string& dst, const argsList& cookies) {
  bool first = true;
  for (const argsKV& kv : cookies) {
    if (!first) dst.append("; ");
    first = false;
    // A pair without a key is written as its bare value, which the scanner reads back the same
    // way.
    if (!kv.key.empty()) {
      dst.append(kv.key);
      dst.push_back('=');
    }
    dst.append(kv.value);
  }
  return dst;
}

std::string& appendResponseCookieBytes(std::string& dst, const argsList& cookies) {
  bool first = true;
  for (const argsKV& kv : cookies) {
    if (!first) dst.append("; ");
    first = false;
    // Just the value is written, since it already holds the whole Set-Cookie text, name included.
    dst.append(kv.value);
  }
  return dst;
}

std::string& getCookieKey(std::string& dst, std::string_view src) {
  const size_t n = src.find('=');
  // "id=42; path=/" gives "id"; without any "=" the whole text, stripped of outer blanks, counts
  // as the name.
  decodeCookieArg(dst, n == std::string_view::npos ? src : src.substr(0, n), false);
  return dst;
}

namespace {
core::util::ObjectPool<Cookie>& cookiePool() {
  static core::util::ObjectPool<Cookie> pool;
  return pool;
}
}  // namespace

Cookie* AcquireCookie() { return cookiePool().Get(); }

void ReleaseCookie(Cookie* c) {
  if (c == nullptr) return;
  // Emptied before it goes back, so a cookie taken from the pool later carries nothing over. The
  // caller must not use the pointer, or views obtained through it, after this.
  c->Reset();
  cookiePool().Put(c);
}

}  // namespace framework::lib::briskhttp
