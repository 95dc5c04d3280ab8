// File: smtp_client.h
// Sends one message over SMTP (RFC 5321): EHLO (HELO when refused),
// implicit TLS or STARTTLS where offered, AUTH with the mechanism chosen from
// the server's offer (CRAM-MD5 when offered; LOGIN when offered without
// PLAIN; PLAIN otherwise), MAIL, RCPT, DATA with dot-stuffing, QUIT.
//
//   SMTPDial dial{"smtp.example.com", 587, false, TLS1_2_VERSION, "user", "secret",
//                 lang::Duration::Seconds(30)};
//   if (lang::error err = SendMail(dial, "a@example.com", {"b@example.com"}, text)) ...
//
// TLS verifies the server's certificate against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) for the server host.
// Credentials are sent only over TLS or to a loopback server, otherwise the
// mail fails with "refusing to authenticate over an unencrypted connection",
// so a stripped STARTTLS offer cannot leak the password. The connection
// must be made within the dial time-out and the whole conversation must end
// within two minutes after that; nothing the server sends can hold the
// caller longer, and replies are bounded in size.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::plugins::smtp {

namespace lang = framework::core::lang;

struct SMTPDial {
  std::string Host;
  int Port = 25;
  bool ImplicitTLS = false;
  // The lowest TLS version accepted (an OpenSSL version constant).
  int MinTLSVersion = 0;
  // Empty: no authentication.
  std::string Username;
  std::string Password;
  lang::Duration DialTimeout = lang::Duration::Seconds(30);
};

// Delivers `message` (CRLF or LF line ends) from `from` to every recipient.
lang::error SendMail(const SMTPDial& dial, const std::string& from, const std::vector<std::string>& recipients,
                     std::string_view message);

namespace internal {
// The DATA payload: CRLF line ends, a leading "." doubled, ending with CRLF.
std::string DotStuff(std::string_view message);
// The mechanism chosen from an AUTH offer ("PLAIN LOGIN CRAM-MD5").
std::string ChooseMechanism(std::string_view offer);
}  // namespace internal

}  // namespace framework::plugins::smtp
