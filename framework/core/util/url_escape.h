// File: url_escape.h
// Percent-encoding of URL parts, the counterpart of url_unescape.h: Go's
// url.QueryEscape and url.PathEscape, a path segment that cannot reshape the
// path it is put in, a segment with all of RFC 3986's segment characters,
// and the strict form that keeps only RFC 3986's
// unreserved bytes (what request signing such as AWS SigV4 canonicalises).
// Every byte that is not kept is written "%XX" with upper-case hex digits;
// bytes above 0x7f are escaped one by one, so UTF-8 text comes out as its
// encoded bytes.
//
//   util::QueryEscape("a b&c");     // "a+b%26c"
//   util::PathEscape("a b/c");      // "a%20b%2Fc"
//   util::EscapeSegment("..");      // "%2E%2E"
//   util::EscapeUnreserved("a+b");  // "a%2Bb"
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace framework::core::util {

// A query component (Go's url.QueryEscape): letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// One path segment (Go's url.PathEscape): letters, digits, "-_.~" and
// "$&+,:;=@" stay, every other byte ("/", "?", "#", "%" and blanks among
// them) "%XX".
std::string PathEscape(std::string_view s);

// One path segment that cannot change the path around it: letters, digits,
// "-_.~" and "$&+=:@" stay; "," and ";" are escaped too (servers that read
// path parameters split a segment there), and a segment "." or ".." is
// written wholly escaped ("%2E", "%2E%2E") so it is never a dot segment.
std::string EscapeSegment(std::string_view s);

// One path segment with every byte RFC 3986 allows in a segment kept:
// letters, digits, "-_.~", "!$&'()*+,;=", ":" and "@" (the form for
// wildcards and lists such as "logs-*,a" that the server reads literally);
// every other byte ("/", "?", "#", "%", blanks among them) "%XX".
std::string EscapePathChars(std::string_view s);

// Only RFC 3986's unreserved bytes (letters, digits, "-_.~") stay; every
// other byte, a blank included, is "%XX".
std::string EscapeUnreserved(std::string_view s);

}  // namespace framework::core::util
