/*
 * Builds the standard replies and turns a redirect target into a Location value. Replies follow
 * one order: header fields are set first, then WriteHeader is called, then a body, if there is
 * one, goes through Write. NotFound goes through Error, and the two handler factories wrap
 * NotFound and Redirect as Handler values. Nothing is kept here between calls apart from the url
 * and code that a RedirectHandler closure holds.
 */
#include "framework/lib/httpserver/handler.h"

#include "framework/lib/briskhttp/status.h"

namespace framework::lib::httpserver {

namespace {

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // As an unsigned char, byte 0xC3 is 195 and comes out as "%C3"; a signed char would be
    // negative, pass the ASCII test and go out unescaped.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view StatusText(int code) {
  std::string_view text = briskhttp::StatusMessage(code);
  // The placeholder text for an unknown code becomes an empty view, which callers can test with
  // empty().
  return text == "Unknown Status Code" ? std::string_view() : text;
}

void Error(ResponseWriter& w, std::string_view error, int code) {
  httpserver::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(error);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

Handler NotFoundHandler() { return NotFound; }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  const bool hasScheme = [&] {
    // A scheme is letters, digits, "+", "-", "." before the first ":" (and before any "/").
    const size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
      const char c = target[i];
      const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
    }
    return true;
  }();
  // A target with a scheme, or one starting with "//" and so naming its host, is sent without path
  // cleaning.
  if (!hasScheme && !target.starts_with("//")) {
    std::string oldpath = r.URL.Path.empty() ? "/" : r.URL.Path;
    if (target.empty() || target.front() != '/') {
      // Relative: against the directory of the request's path.
      target = oldpath.substr(0, oldpath.rfind('/') + 1) + target;
    }
    // The query is cut off first so that cleaning can't touch dots or slashes in it. With request
    // path "/a/c", the url "../b/?p=x/../y" becomes "/a/../b/", is cleaned to "/b", gets its "/"
    // back and ends as "/b/?p=x/../y".
    std::string query;
    if (const size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = target.ends_with('/');
    target = util::PathClean(target);
    if (trailing && !target.ends_with('/')) target.push_back('/');
    target += query;
  }
  httpserver::Header& h = w.Header();
  // Read before Content-Type is set below, because the later choice to write a body depends on
  // what the handler itself had set.
  const bool hadCT = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(target));
  if (!hadCT && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.Method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    w.Write(body);
  }
}

Handler RedirectHandler(std::string url, int code) {
  return [url = std::move(url), code](ResponseWriter& w, Request& r) { Redirect(w, r, url, code); };
}

}  // namespace framework::lib::httpserver
