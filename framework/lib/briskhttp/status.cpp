/*
 * Turns numeric status codes into reason phrases and builds the first line of a response from
 * them. A table indexed directly by the code holds the phrases, and an empty entry means that no
 * phrase is known. The line builder falls back to that lookup when the caller gives no text of its
 * own.
 */
#include "framework/lib/briskhttp/status.h"

#include <array>

#include "framework/lib/briskhttp/bytesconv.h"

namespace framework::lib::briskhttp {

namespace {

constexpr std::string_view kUnknownStatusCode = "Unknown Status Code";

// The size of 512 makes 511 the last valid index, which the range check in StatusMessage depends
// on. A larger code needs both changed. The views point at string literals, so they stay valid for
// the whole run.
const std::array<std::string_view, 512> kStatusLines = [] {
  std::array<std::string_view, 512> t{};
  t[100] = "Continue";
  t[101] = "Switching Protocols";
  t[102] = "Processing";
  t[103] = "Early Hints";
  t[200] = "OK";
  t[201] = "Created";
  t[202] = "Accepted";
  t[203] = "Non-Authoritative Information";
  t[204] = "No Content";
  t[205] = "Reset Content";
  t[206] = "Partial Content";
  t[207] = "Multi-Status";
  t[208] = "Already Reported";
  t[226] = "IM Used";
  t[300] = "Multiple Choices";
  t[301] = "Moved Permanently";
  t[302] = "Found";
  t[303] = "See Other";
  t[304] = "Not Modified";
  t[305] = "Use Proxy";
  t[307] = "Temporary Redirect";
  t[308] = "Permanent Redirect";
  t[400] = "Bad Request";
  t[401] = "Unauthorized";
  t[402] = "Payment Required";
  t[403] = "Forbidden";
  t[404] = "Not Found";
  t[405] = "Method Not Allowed";
  t[406] = "Not Acceptable";
  t[407] = "Proxy Authentication Required";
  t[408] = "Request Timeout";
  t[409] = "Conflict";
  t[410] = "Gone";
  t[411] = "Length Required";
  t[412] = "Precondition Failed";
  t[413] = "Request Entity Too Large";
  t[414] = "Request URI Too Long";
  t[415] = "Unsupported Media Type";
  t[416] = "Requested Range Not Satisfiable";
  t[417] = "Expectation Failed";
  t[418] = "I'm a teapot";
  t[421] = "Misdirected Request";
  t[422] = "Unprocessable Entity";
  t[423] = "Locked";
  t[424] = "Failed Dependency";
  t[426] = "Upgrade Required";
  t[428] = "Precondition Required";
  t[429] = "Too Many Requests";
  t[431] = "Request Header Fields Too Large";
  t[451] = "Unavailable For Legal Reasons";
  t[500] = "Internal Server Error";
  t[501] = "Not Implemented";
  t[502] = "Bad Gateway";
  t[503] = "Service Unavailable";
  t[504] = "Gateway Timeout";
  t[505] = "HTTP Version Not Supported";
  t[506] = "Variant Also Negotiates";
  t[507] = "Insufficient Storage";
  t[508] = "Loop Detected";
  t[510] = "Not Extended";
  t[511] = "Network Authentication Required";
  return t;
}();

}  // namespace

std::string_view StatusMessage(int64_t code) {
  // Must come before the cast: a negative code would turn into a huge index.
  if (code < 100 || code > 511) return kUnknownStatusCode;
  const std::string_view s = kStatusLines[static_cast<size_t>(code)];
  // Gaps inside the range end here: 306 passes the check above, finds an empty entry and gives the
  // fallback phrase.
  return s.empty() ? kUnknownStatusCode : s;
}

// Appends to dst without clearing it and returns the same string for chaining. "HTTP/1.1", 404 and
// an empty text add "HTTP/1.1 404 Not Found" and the line end; a text that is given replaces the
// phrase, whatever the code.
std::string& formatStatusLine(std::string& dst, std::string_view protocol, int64_t code, std::string_view text) {
  dst.append(protocol);
  dst.push_back(' ');
  if (code < 0) {
    // Only the header writer's rule (negative is 200) passes here; keep the
    // digits writer's precondition.
    code = 200;
  }
  AppendUint(dst, code);
  dst.push_back(' ');
  // Looks the phrase up after the correction above, so -1 gives "200 OK" with matching number and
  // phrase.
  dst.append(text.empty() ? StatusMessage(code) : text);
  dst.append("\r\n");
  return dst;
}

}  // namespace framework::lib::briskhttp
