/*
 * Carries TLS over any connection by letting OpenSSL work on memory alone. OpenSSL reads encrypted
 * bytes from in_ and leaves its own in out_, while flushOut and fillIn move them to and from the
 * wrapped connection. Read, Write and the handshake share one pattern: try the OpenSSL call, let
 * pump move bytes if it asks for them, then try again. All three hold mu_ throughout, and the
 * helpers expect it to be held.
 */
#include "framework/lib/briskhttp/tls_records.h"

#include <openssl/err.h>

#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp::internal {

// Joins the queued reasons with "; ", giving "tls: read: A; B" for two of them and just "tls:
// read" for an empty queue.
lang::error tlsErr(std::string_view what) {
  std::string detail;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  return lang::NewError("tls: " + std::string(what) + (detail.empty() ? "" : ": " + detail));
}

tlsRecordConn::~tlsRecordConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees both BIOs
}

void tlsRecordConn::attach(SSL* ssl, bool server) {
  ssl_ = ssl;
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // The session owns both BIOs from here on; in_ and out_ are only borrowed and must not be freed
  // separately.
  SSL_set_bio(ssl_, in_, out_);
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

lang::error tlsRecordConn::Handshake() {
  std::lock_guard lock(mu_);
  return handshakeLocked();
}

IOResult tlsRecordConn::Read(std::span<char> p) {
  std::lock_guard lock(mu_);
  if (lang::error err = handshakeLocked()) return {0, err};
  for (;;) {
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, p.data(), p.size(), &n);
    if (rc == 1) return {n, nullptr};
    const int e = SSL_get_error(ssl_, rc);
    // The peer closed the TLS session in the regular way, so this is a normal end of data and not
    // an error of the connection.
    if (e == SSL_ERROR_ZERO_RETURN) return {0, ErrEOF()};
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return {0, tlsErr("read")};
    if (lang::error err = pump(e)) return {0, err};
  }
}

IOResult tlsRecordConn::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (lang::error err = handshakeLocked()) return {0, err};
  size_t done = 0;
  // An empty p skips the loop but has still run the handshake. After pump, the call is repeated
  // with the same pointer and length, as OpenSSL requires for a retried write.
  while (done < p.size()) {
    size_t n = 0;
    const int rc = SSL_write_ex(ssl_, p.data() + done, p.size() - done, &n);
    if (rc == 1) {
      done += n;
      // Sent at once, so a large body never piles up in the memory BIO.
      if (lang::error err = flushOut()) return {done, err};
      continue;
    }
    const int e = SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return {done, tlsErr("write")};
    if (lang::error err = pump(e)) return {done, err};
  }
  return {done, nullptr};
}

// Needs mu_ held. The outcome is final: success sets done_, and a failure is stored and given
// again to each later call, so a broken session is never resumed.
lang::error tlsRecordConn::handshakeLocked() {
  if (done_) return nullptr;
  if (handshakeErr_) return handshakeErr_;
  if (ssl_ == nullptr) {
    if (lang::error err = prepare()) return handshakeErr_ = err;
  }
  for (;;) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      // The last handshake message may still sit in out_; the peer must get it before the
      // handshake counts as done.
      if (lang::error err = flushOut()) return handshakeErr_ = err;
      done_ = true;
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl_, &proto, &len);
      // The name belongs to the session and has no terminating zero, so it is copied by length. It
      // is null when no protocol was agreed, and alpn_ then stays empty.
      if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
      return nullptr;
    }
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (lang::error err = pump(e)) return handshakeErr_ = err;
      continue;
    }
    // Takes the error before sending the alert, and ignores the result of the send, so the caller
    // learns the real cause and not a follow-up write error.
    lang::error err = handshakeFailed();
    flushOut();  // whatever alert OpenSSL produced goes to the peer
    return handshakeErr_ = err;
  }
}

lang::error tlsRecordConn::pump(int sslError) {
  // Sending comes first: if the opening message stayed in out_ while this side waited for input,
  // both ends would wait for each other.
  if (lang::error err = flushOut()) return err;
  if (sslError == SSL_ERROR_WANT_READ) return fillIn();
  return nullptr;
}

lang::error tlsRecordConn::flushOut() {
  char buf[16384];
  for (;;) {
    const int n = BIO_read(out_, buf, sizeof(buf));
    // An empty memory BIO gives a value of zero or less, which is the normal end here. 40000
    // waiting bytes go out as 16384, 16384 and 7232.
    if (n <= 0) return nullptr;
    if (lang::error err = conn_.Write(std::string_view(buf, static_cast<size_t>(n))).err) return err;
  }
}

lang::error tlsRecordConn::fillIn() {
  char buf[16384];
  IOResult r = conn_.Read(std::span<char>(buf, sizeof(buf)));
  // One read may bring part of a record or several; OpenSSL simply asks again if it needs more.
  // Bytes take precedence over an error that comes with them.
  if (r.n > 0) {
    BIO_write(in_, buf, static_cast<int>(r.n));
    return nullptr;
  }
  // No bytes and no error still has to count as a failure, or the callers' loops would spin
  // without progress.
  return r.err ? r.err : ErrUnexpectedEOF();
}

}  // namespace framework::lib::briskhttp::internal
