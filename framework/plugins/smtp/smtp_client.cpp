/*
 * Delivers one message to an SMTP server by driving asynchronous Boost.Asio calls one at a time
 * from blocking code. SendMail checks the addresses, opens a Session, lets Converse speak the
 * protocol and closes the socket whatever the outcome. Converse works through Cmd, which pairs one
 * Write with one Read, and both of those wait inside Run against the shared deadline_. Once
 * StartTLS has set tls_, Read and Write use the encrypted stream instead of the bare socket, so
 * the order matters: extensions are asked for again after STARTTLS, and authentication comes
 * before MAIL. Errors travel back as values.
 */
#include "framework/plugins/smtp/smtp_client.h"

#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <sstream>

#include "framework/core/lang/format.h"
#include "framework/plugins/smtp/mime_writer.h"

namespace framework::plugins::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace internal {

// Rewrites the message in one pass, with lineStart telling whether the next character opens a
// line. For example "a\n.b" becomes "a\r\n..b\r\n". An empty message stays empty, because
// lineStart is still true at the end and no CRLF is added.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 4);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); i++) {
    char c = message[i];
    // The CR of a CRLF pair is dropped here and put back by the LF branch, so CRLF and LF input
    // give the same output. A CR without a following LF is copied as an ordinary character.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (c == '\n') {
      out.append("\r\n");
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  if (!lineStart) out.append("\r\n");
  return out;
}

// Upper-cases the offered words first, so "plain login" matches as well as "PLAIN LOGIN". An empty
// offer, or one with no known word, falls through to PLAIN.
std::string ChooseMechanism(std::string_view offer) {
  std::vector<std::string> mechs;
  std::istringstream in{std::string(offer)};
  for (std::string m; in >> m;) {
    for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    mechs.push_back(m);
  }
  auto has = [&](const char* m) { return std::find(mechs.begin(), mechs.end(), m) != mechs.end(); };
  if (has("CRAM-MD5")) return "CRAM-MD5";
  if (has("LOGIN") && !has("PLAIN")) return "LOGIN";
  return "PLAIN";
}

}  // namespace internal

namespace {

constexpr size_t kMaxReply = 64 * 1024;
constexpr auto kConversationLimit = std::chrono::minutes(2);

// A whole server reply. A multi-line reply has one entry in lines for each line received, all
// sharing the same code.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code
  std::string Text() const {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
};

// One connection and its state. It keeps a reference to the SMTPDial, which must outlive it.
// Members are destroyed in reverse order, so tls_ goes before the socket it refers to, and the
// socket before io_.
class Session {
 public:
  Session(const SMTPDial& dial) : dial_(dial), sock_(io_), tlsCtx_(asio::ssl::context::tls_client) {}

  lang::error Connect() {
    // This first deadline covers name resolution and the TCP connect together, not each of them
    // separately.
    deadline_ = SteadyClock::now() + std::chrono::nanoseconds(dial_.DialTimeout.Nanoseconds());
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    ec = Run([&](auto done) {
      resolver.async_resolve(dial_.Host, std::to_string(dial_.Port),
                             [&, done](const boost::system::error_code& e, tcp::resolver::results_type r) {
                               endpoints = std::move(r);
                               done(e);
                             });
    });
    if (ec) return Fail("dial tcp " + Address(), ec);
    ec = Run([&](auto done) {
      asio::async_connect(sock_, endpoints,
                          [done](const boost::system::error_code& e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return Fail("dial tcp " + Address(), ec);
    boost::system::error_code ignored;
    loopback_ = sock_.remote_endpoint(ignored).address().is_loopback();
    // The deadline is replaced before the implicit TLS handshake, so that handshake counts towards
    // the conversation's time and not the dial time-out.
    deadline_ = SteadyClock::now() + kConversationLimit;
    if (dial_.ImplicitTLS) return StartTLS();
    return nullptr;
  }

  lang::error StartTLS() {
    SSL_CTX* ctx = tlsCtx_.native_handle();
    // Context settings must be made before the stream is created below, since an SSL object takes
    // its settings from the context at creation. With 0 the library's own minimum stays.
    if (dial_.MinTLSVersion > 0) SSL_CTX_set_min_proto_version(ctx, dial_.MinTLSVersion);
    boost::system::error_code ec;
    tlsCtx_.set_default_verify_paths(ec);
    tlsCtx_.set_verify_mode(asio::ssl::verify_peer);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, tlsCtx_);
    SSL* ssl = tls_->native_handle();
    boost::system::error_code addrErr;
    asio::ip::make_address(dial_.Host, addrErr);
    // make_address fails for a host name, so an error here means a name: it is sent as SNI and
    // matched against the certificate's names. A literal IP address is not allowed in SNI and is
    // matched against the certificate's IP entries instead.
    if (addrErr) {
      SSL_set_tlsext_host_name(ssl, dial_.Host.c_str());
      SSL_set1_host(ssl, dial_.Host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), dial_.Host.c_str());
    }
    ec = Run([&](auto done) {
      tls_->async_handshake(asio::ssl::stream_base::client, [done](const boost::system::error_code& e) { done(e); });
    });
    if (ec) {
      // Dropping the stream keeps secure() false after a failed handshake.
      tls_.reset();
      return Fail("tls", ec);
    }
    return nullptr;
  }

  bool secure() const { return tls_ != nullptr; }
  bool loopback() const { return loopback_; }

  // Reads lines until one has a space, or nothing, after its three-digit code; a '-' there means
  // more lines follow. "250-SIZE 100" and then "250 HELP" give code 250 with the texts "SIZE 100"
  // and "HELP". A code that changes between lines is an error.
  lang::Result<Reply> Read() {
    Reply reply;
    size_t total = 0;
    while (true) {
      size_t n = 0;
      boost::system::error_code ec = Run([&](auto done) {
        auto handler = [&, done](const boost::system::error_code& e, size_t k) {
          n = k;
          done(e);
        };
        if (tls_) {
          // The read may bring in more than one line. The surplus stays in buf_ for the next pass
          // or the next Read, and n counts only up to and including the newline. The buffer limit
          // makes a single endless line fail.
          asio::async_read_until(*tls_, asio::dynamic_buffer(buf_, kMaxReply), "\n", handler);
        } else {
          asio::async_read_until(sock_, asio::dynamic_buffer(buf_, kMaxReply), "\n", handler);
        }
      });
      if (ec) return lang::Fail(Fail("read", ec));
      std::string line = buf_.substr(0, n);
      buf_.erase(0, n);
      total += n;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2]))) {
        return lang::Fail(lang::Errorf("short response: %s", line));
      }
      const int code = std::stoi(line.substr(0, 3));
      if (reply.code != 0 && code != reply.code) return lang::Fail(lang::Errorf("invalid response: %s", line));
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return reply;
      if (line[3] != '-') return lang::Fail(lang::Errorf("invalid response: %s", line));
      // Bounds a reply made of many short continuation lines, which the limit on buf_ alone would
      // not stop because each line is erased once read.
      if (total > kMaxReply) return lang::Fail(lang::NewError("response too long"));
    }
  }

  lang::error Write(const std::string& data) {
    boost::system::error_code ec = Run([&](auto done) {
      auto handler = [done](const boost::system::error_code& e, size_t) { done(e); };
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(data), handler);
      } else {
        asio::async_write(sock_, asio::buffer(data), handler);
      }
    });
    if (ec) return Fail("write", ec);
    return nullptr;
  }

  // Sends a command line and reads the reply; a code other than `expect`
  // (or than 2xx / 3xx when `expect` is 2 or 3) is an error with the reply.
  lang::Result<Reply> Cmd(int expect, const std::string& line) {
    // An empty line means nothing is sent and only a reply is awaited, as for the server's
    // greeting and for the answer after the message body.
    if (!line.empty()) {
      if (lang::error err = Write(line + "\r\n")) return lang::Fail(err);
    }
    lang::Result<Reply> r = Read();
    if (!r) return r;
    const bool ok = expect < 10 ? r->code / 100 == expect : r->code == expect;
    if (!ok) return lang::Fail(lang::Errorf("%d %s", r->code, r->Text()));
    return r;
  }

  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  std::string Address() const { return dial_.Host + ":" + std::to_string(dial_.Port); }

  lang::error Fail(const std::string& what, const boost::system::error_code& ec) {
    // A deadline passed in Run and a time-out reported by the operating system carry the same
    // error code, so both read "i/o timeout".
    if (ec == asio::error::timed_out) return lang::Errorf("%s: i/o timeout", what);
    return lang::Errorf("%s: %s", what, ec.message());
  }

  // Runs one asynchronous operation until it completes or the deadline
  // passes (then the socket is closed and timed_out answered).
  template <class Start>
  boost::system::error_code Run(Start start) {
    bool finished = false;
    boost::system::error_code result;
    // The completion callback writes to this frame's locals by reference, so Run must not return
    // while a handler is still pending.
    start([&](const boost::system::error_code& e) {
      result = e;
      finished = true;
    });
    // The io_context stops when it runs out of work after an earlier operation. Without a restart,
    // run_one_until would return 0 at once.
    io_.restart();
    while (!finished) {
      // A result of 0 can mean either that time ran out or that the context stopped, so the clock
      // is asked before giving up.
      if (io_.run_one_until(deadline_) == 0 && !finished) {
        if (SteadyClock::now() >= deadline_) {
          boost::system::error_code ignored;
          sock_.close(ignored);
          io_.restart();
          // Closing the socket cancels its pending operation, and this run lets the cancelled
          // handler finish while the variables it refers to still exist.
          io_.run();
          return asio::error::timed_out;
        }
        io_.restart();
      }
    }
    return result;
  }

  const SMTPDial& dial_;
  asio::io_context io_;
  tcp::socket sock_;
  asio::ssl::context tlsCtx_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
  SteadyClock::time_point deadline_;
  bool loopback_ = false;
};

std::string HMACMD5Hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

lang::Result<std::string> Base64Decode(const std::string& text) {
  // Decoding gives three bytes for four characters, so a buffer as long as the text is large
  // enough.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return lang::Fail(lang::NewError("illegal base64 data"));
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "aGVsbG8=" yields 6, and the one '='
  // trims it to the 5 bytes of "hello".
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--) pad++;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

// The EHLO extensions (upper-case keyword to parameters).
std::map<std::string, std::string> Extensions(const Reply& ehlo) {
  std::map<std::string, std::string> ext;
  // The first line is the server's greeting, not an extension, so the scan starts at 1. "AUTH
  // PLAIN LOGIN" is stored as AUTH with "PLAIN LOGIN"; a repeated keyword keeps its last value.
  for (size_t i = 1; i < ehlo.lines.size(); i++) {
    std::string line = ehlo.lines[i];
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext[key] = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  }
  return ext;
}

lang::error Authenticate(Session& s, const SMTPDial& dial, const std::string& offer) {
  // Checked before any AUTH command, so neither user name nor password has been sent when this
  // fails.
  if (!s.secure() && !s.loopback()) return lang::NewError("refusing to authenticate over an unencrypted connection");
  const std::string mech = internal::ChooseMechanism(offer);
  if (mech == "CRAM-MD5") {
    lang::Result<Reply> challenge = s.Cmd(334, "AUTH CRAM-MD5");
    if (!challenge) return challenge.error();
    lang::Result<std::string> text = Base64Decode(challenge->Text());
    if (!text) return text.error();
    // The answer is the user name, a space and the HMAC-MD5 of the decoded challenge in hex, keyed
    // with the password, so the password itself is not sent.
    lang::Result<Reply> done = s.Cmd(235, internal::Base64(dial.Username + " " + HMACMD5Hex(dial.Password, *text)));
    return done ? nullptr : done.error();
  }
  if (mech == "LOGIN") {
    if (auto r = s.Cmd(334, "AUTH LOGIN"); !r) return r.error();
    if (auto r = s.Cmd(334, internal::Base64(dial.Username)); !r) return r.error();
    auto r = s.Cmd(235, internal::Base64(dial.Password));
    return r ? nullptr : r.error();
  }
  std::string plain;
  // PLAIN is an empty authorization identity, the user name and the password separated by NUL
  // bytes. They are pushed one by one because a string literal would end at the NUL.
  plain.push_back('\0');
  plain += dial.Username;
  plain.push_back('\0');
  plain += dial.Password;
  auto r = s.Cmd(235, "AUTH PLAIN " + internal::Base64(plain));
  return r ? nullptr : r.error();
}

lang::error Converse(Session& s, const SMTPDial& dial, const std::string& from,
                     const std::vector<std::string>& recipients, std::string_view message) {
  if (auto r = s.Cmd(220, ""); !r) return r.error();
  lang::Result<Reply> ehlo = s.Cmd(250, "EHLO localhost");
  std::map<std::string, std::string> ext;
  // With the HELO fallback ext stays empty, so neither STARTTLS nor AUTH is attempted.
  if (ehlo) {
    ext = Extensions(*ehlo);
  } else if (auto helo = s.Cmd(250, "HELO localhost"); !helo) {
    return helo.error();
  }
  if (!s.secure() && ehlo && ext.count("STARTTLS")) {
    if (auto r = s.Cmd(220, "STARTTLS"); !r) return r.error();
    if (lang::error err = s.StartTLS()) return err;
    // Extensions learnt before the handshake no longer count, and a server may offer AUTH only
    // once TLS is up, so the list is asked for again and replaced.
    ehlo = s.Cmd(250, "EHLO localhost");
    if (!ehlo) return ehlo.error();
    ext = Extensions(*ehlo);
  }
  if (!dial.Username.empty() && ext.count("AUTH")) {
    if (lang::error err = Authenticate(s, dial, ext["AUTH"])) return err;
  }
  if (auto r = s.Cmd(250, "MAIL FROM:<" + from + ">"); !r) return r.error();
  for (const auto& rcpt : recipients) {
    // Any 2xx is accepted, 251 as well as 250. One refused recipient ends the conversation before
    // DATA, so then nobody receives the message.
    if (auto r = s.Cmd(2, "RCPT TO:<" + rcpt + ">"); !r) return r.error();
  }
  if (auto r = s.Cmd(354, "DATA"); !r) return r.error();
  // DotStuff returns either text ending in CRLF or nothing, so the closing dot always stands on a
  // line of its own.
  if (lang::error err = s.Write(internal::DotStuff(message) + ".\r\n")) return err;
  // With this 250 the server has accepted the mail. The QUIT reply after it is therefore discarded
  // and cannot turn a delivery into an error.
  if (auto r = s.Cmd(250, ""); !r) return r.error();
  (void)s.Cmd(221, "QUIT");
  return nullptr;
}

}  // namespace

lang::error SendMail(const SMTPDial& dial, const std::string& from, const std::vector<std::string>& recipients,
                     std::string_view message) {
  // Addresses are pasted into MAIL and RCPT command lines, where a line break would start another
  // command. They are checked before a connection is opened.
  if (lang::error err = CheckHeaderValue(from)) return err;
  for (const auto& r : recipients) {
    if (lang::error err = CheckHeaderValue(r)) return err;
  }
  Session s(dial);
  lang::error err = s.Connect();
  if (!err) err = Converse(s, dial, from, recipients, message);
  s.Close();
  return err;
}

}  // namespace framework::plugins::smtp
