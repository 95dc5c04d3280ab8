// File: cookie.h
// Cookie: one HTTP cookie as a server sets it (Go's http.Cookie) and reads it
// back from a request's "Cookie" header.
//
//   httpserver::Cookie c;
//   c.Name = "sid", c.Value = token, c.Path = "/", c.MaxAge = 3600, c.HttpOnly = true;
//   httpserver::SetCookie(w, c);    // "Set-Cookie: sid=...; Path=/; Max-Age=3600; HttpOnly"
//   std::optional<httpserver::Cookie> got = httpserver::RequestCookie(r, "sid");
//
// Plain values: nothing here locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/lib/httpserver/header.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::lib::httpserver {

// The SameSite attribute; Unset writes none.
enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  // Written as "Expires" when set.
  std::optional<lang::Time> Expires;
  // Above 0: "Max-Age=N"; below 0: "Max-Age=0" (delete now); 0: none.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  httpserver::SameSite SameSite = SameSite::Unset;

  // The Set-Cookie value: "" for a name that is not a token. Bytes a value
  // or path may not hold are dropped (a value with a blank or comma is
  // quoted); a domain that is no host name is left out with a warning.
  std::string String() const;
};

// Adds the cookie's "Set-Cookie" field to the reply (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

// The cookies of every "Cookie" field of the header, in order; with a
// filter only those of that name. Pairs with a name that is no token or a
// value holding bytes a cookie may not hold are skipped; one pair of
// enclosing double quotes is removed from a value.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});

// The first request cookie of that name; none when absent.
std::optional<Cookie> RequestCookie(const Request& r, std::string_view name);

}  // namespace framework::lib::httpserver
