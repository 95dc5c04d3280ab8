// File: cookie.h
// Cookie: one cookie with its Set-Cookie form (parse and write), the cookie
// pool, and the helpers that request and response headers use for "Cookie"
// and "Set-Cookie" fields.
//
//   Cookie* c = AcquireCookie();
//   c->SetKey("id"); c->SetValue("42"); c->SetMaxAge(3600); c->SetHTTPOnly(true);
//   c->Bytes();          // "id=42; max-age=3600; HttpOnly"
//   c->Parse("a=b; Path=/x; SameSite=Lax");
//   ReleaseCookie(c);
//
// Byte fields keep their storage across Reset and reuse; getters give views
// valid until the cookie is next changed, reset or released. Values are
// stored as given: no decoding, quoting or escaping. One thread at a time;
// the pool is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp {

// The SameSite mode of a cookie.
enum CookieSameSite : int {
  CookieSameSiteDisabled = 0,     // nothing written (the default)
  CookieSameSiteDefaultMode = 1,  // "SameSite"
  CookieSameSiteLaxMode = 2,      // "SameSite=Lax"
  CookieSameSiteStrictMode = 3,   // "SameSite=Strict"
  CookieSameSiteNoneMode = 4,     // "SameSite=None"
};

// The zero time: a cookie without expiry. (The earliest representable time,
// so that a real expiry at the epoch, a common deletion date, stays a date.)
inline constexpr lang::Time CookieExpireUnlimited = lang::Time::min();
// 10 November 2009 23:00:00 UTC, written as the expiry of a cookie that the
// client is to delete.
inline constexpr lang::Time CookieExpireDelete = lang::Time(std::chrono::seconds(1257894000));

// "no cookies found".
const lang::error& errNoCookies();

class Cookie {
 public:
  Cookie() = default;
  Cookie(const Cookie&) = delete;
  Cookie& operator=(const Cookie&) = delete;

  // Empties every field except the scratch buffers (storage kept).
  void Reset();
  // Makes this cookie a copy of src.
  void CopyTo(const Cookie& src);

  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }
  std::string_view Domain() const { return domain_; }
  std::string_view Path() const { return path_; }
  // The expiry, CookieExpireUnlimited when none.
  lang::Time Expire() const { return expire_; }
  int64_t MaxAge() const { return maxAge_; }
  bool HTTPOnly() const { return httpOnly_; }
  bool Secure() const { return secure_; }
  CookieSameSite SameSite() const { return sameSite_; }

  void SetKey(std::string_view key) { key_.assign(key); }
  void SetKeyBytes(std::string_view key) { SetKey(key); }
  void SetValue(std::string_view value) { value_.assign(value); }
  void SetValueBytes(std::string_view value) { SetValue(value); }
  void SetDomain(std::string_view domain) { domain_.assign(domain); }
  void SetDomainBytes(std::string_view domain) { SetDomain(domain); }
  // Stores the normalised form of path (as a request path is normalised).
  void SetPath(std::string_view path);
  void SetPathBytes(std::string_view path) { SetPath(path); }
  void SetExpire(lang::Time t) { expire_ = t; }
  // 0 removes the max age.
  void SetMaxAge(int64_t seconds) { maxAge_ = seconds; }
  void SetHTTPOnly(bool on) { httpOnly_ = on; }
  void SetSecure(bool on) { secure_ = on; }
  // Mode none also sets Secure.
  void SetSameSite(CookieSameSite mode);

  // Appends the Set-Cookie value to dst.
  std::string& AppendBytes(std::string& dst) const;
  // The Set-Cookie value, formatted into the cookie's own buffer (valid
  // until the cookie is next changed).
  std::string_view Bytes();
  std::string String() const;
  IOResult WriteTo(Writer& w);

  // Fills the cookie from one Set-Cookie value.
  lang::error ParseBytes(std::string_view src);
  // Copies src into the cookie's buffer first, then parses it.
  lang::error Parse(std::string_view src);

 private:
  std::string key_;
  std::string value_;
  lang::Time expire_ = CookieExpireUnlimited;
  int64_t maxAge_ = 0;
  std::string domain_;
  std::string path_;
  bool httpOnly_ = false;
  bool secure_ = false;
  CookieSameSite sameSite_ = CookieSameSiteDisabled;
  argsKV bufKV_;
  std::string buf_;
};

// The cookie pool.
Cookie* AcquireCookie();
void ReleaseCookie(Cookie* c);

// Splits "a=1; b=2" text into pairs, one part per call.
struct cookieScanner {
  std::string_view b;
  bool next(argsKV& kv);
};

// Strips blanks (byte 32) around src and, with removeQuotes, one pair of
// enclosing double quotes; stores the result in dst.
void decodeCookieArg(std::string& dst, std::string_view src, bool removeQuotes);
// Appends the pairs of a Cookie header value to cookies.
void parseRequestCookies(argsList& cookies, std::string_view src);
// "k=v; k2=v2" of request cookie pairs.
std::string& appendRequestCookieBytes(std::string& dst, const argsList& cookies);
// The stored Set-Cookie values joined by "; ".
std::string& appendResponseCookieBytes(std::string& dst, const argsList& cookies);
// The cookie name of a Set-Cookie value, into dst.
std::string& getCookieKey(std::string& dst, std::string_view src);

}  // namespace framework::lib::briskhttp
