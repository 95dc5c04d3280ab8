// File: handler.h
// Handler: what answers a request (Go's http.Handler and
// http.HandlerFunc are one type here), and the platform's standard
// replies: the plain-text error, the 404 answer and the redirect.
//
//   httpserver::Handler hello = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
//     if (r.Method != "GET") return httpserver::Error(w, "Method Not Allowed", 405);
//     w.Write("hello");
//   };
//
// Handlers are called on the server's handler threads, any number at once;
// what they share they guard themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::lib::httpserver {

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;
using Handler = HandlerFunc;

// The text with "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;",
// "&#34;" and "&#39;" (Go's html.EscapeString), for HTML the server writes.
std::string HTMLEscape(std::string_view s);

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

// Replies with the status and the text followed by a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff" (any
// Content-Length the handler set is dropped).
void Error(ResponseWriter& w, std::string_view error, int code);

// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, Request& r);
Handler NotFoundHandler();

// Replies with the status (a 3xx) and "Location: url". A url without a
// scheme and host is made absolute against the request's path and cleaned
// (a trailing "/" kept); bytes outside ASCII are %-escaped. A GET or HEAD
// request whose reply has no Content-Type yet gets "text/html;
// charset=utf-8", and a GET request the short HTML link as its body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
Handler RedirectHandler(std::string url, int code);

}  // namespace framework::lib::httpserver
