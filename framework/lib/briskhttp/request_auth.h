// File: request_auth.h
// Authorization helpers for requests: reading a header under several
// spellings, building and setting Basic authorization, and parsing a
// received Authorization header into user name and password ("Basic") or
// API id and key ("ApiKey"), kept on the request's parsed URI.
//
//   SetBasicAuth(req, "elastic", password);
//   if (ParseAuthorization(req) == "ApiKey") use(req.PhantomURI().APIID());
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"

namespace framework::lib::briskhttp {

// The value of the first name, in order, whose value is not empty.
std::string_view PeekAny(RequestHeader& h, std::initializer_list<std::string_view> keys);
std::string_view PeekAny(ResponseHeader& h, std::initializer_list<std::string_view> keys);
// That name and its value; both empty when none.
std::pair<std::string_view, std::string_view> PeekAnyKey(RequestHeader& h, std::initializer_list<std::string_view> keys);

// "Basic " + base64(username ":" password).
std::string GetBasicAuthHeader(std::string_view username, std::string_view password);
// Sets Authorization to GetBasicAuthHeader and clears the URI's user
// information, so that writing the request does not replace the header.
void SetBasicAuth(Request& req, std::string_view username, std::string_view password);

struct BasicAuth {
  bool found = false;
  std::string_view username;
  std::string_view password;
};
// The URI's user information, else what ParseAuthorization finds.
BasicAuth ParseBasicAuth(Request& req);
// "Basic", "ApiKey" or "" (none, or malformed). A bad base64 text is logged
// (without the credential) and what decoded before the fault is used.
std::string_view ParseAuthorization(Request& req);

// Standard base64 (RFC 4648) with padding.
std::string Base64StdEncode(std::string_view in);
// Decodes standard base64; on a fault gives what decoded before it and the
// error "illegal base64 data at input byte N".
std::pair<std::string, lang::error> Base64StdDecode(std::string_view in);

}  // namespace framework::lib::briskhttp
