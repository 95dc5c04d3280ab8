// File: mime_writer.h
// Writes one e-mail as MIME text (RFC 5322, 2045-2047): UTF-8 headers (a
// non-ASCII subject as encoded words), a quoted-printable body, files in
// base64 lines of 76 characters, files embedded inline in a
// multipart/related part (referable by their Content-ID from an HTML body)
// and attached files in multipart/mixed.
//
//   Mail m;
//   m.From = "a@example.com"; m.To = {"b@example.com"}; m.Subject = "Hi";
//   m.ContentType = "text/html"; m.Body = "<p>Hi</p>";
//   lang::Result<std::string> text = WriteMail(m);
//
// Every header value is checked: one holding CR or LF is refused with
// "invalid header value: %q", so no input can add headers or parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::plugins::smtp {

namespace lang = framework::core::lang;

struct MailFile {
  // The part's headers in order (Content-Type, Content-ID, ...), without
  // Content-Disposition and Content-Transfer-Encoding, which WriteMail adds.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The file name given in the Content-Disposition parameter.
  std::string FileName;
  // The content, or the path to read it from when ReadFromPath is set.
  std::string Content;
  bool ReadFromPath = false;
};

struct Mail {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  std::string ContentType;  // of the body; empty: text/plain
  std::string Body;
  std::vector<MailFile> Embedded;  // inline parts
  std::vector<MailFile> Attached;
};

// The whole message with CRLF line ends, or the first error (an invalid
// header value, a file that cannot be read).
lang::Result<std::string> WriteMail(const Mail& mail);

// Refuses a header value holding CR or LF: "invalid header value: %q".
lang::error CheckHeaderValue(std::string_view value);

namespace internal {
std::string QuotedPrintable(std::string_view text);
// Base64 in lines of 76 characters, each ended by CRLF.
std::string Base64Lines(std::string_view data);
std::string Base64(std::string_view data);
// A quoted MIME parameter value: backslash before '"' and '\'.
std::string QuoteParam(std::string_view value);
// The value as is when ASCII, else RFC 2047 "=?UTF-8?b?...?=" words.
std::string EncodeHeaderText(std::string_view value);
}  // namespace internal

}  // namespace framework::plugins::smtp
