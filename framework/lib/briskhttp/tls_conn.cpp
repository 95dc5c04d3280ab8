#include "framework/lib/briskhttp/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "framework/core/lang/format.h"

namespace framework::lib::briskhttp {

namespace {

class tlsHandshakeTimeoutError final : public lang::ErrorObject {
 public:
  std::string Error() const override { return "tls handshake timed out"; }
  std::string TypeName() const override { return "briskhttp.tlsHandshakeTimeoutError"; }
  bool Timeout() const override { return true; }
};

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

lang::error tlsErr(std::string_view what) {
  std::string detail = opensslErrors();
  return lang::NewError("tls: " + std::string(what) + (detail.empty() ? "" : ": " + detail));
}

// A TLS client over any Conn, pumping records through two memory BIOs.
class tlsConn final : public TLSConn {
 public:
  tlsConn(std::unique_ptr<Conn> conn, TLSConfig cfg) : conn_(std::move(conn)), cfg_(std::move(cfg)) {}
  ~tlsConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  lang::error Handshake() override {
    std::lock_guard lock(mu_);
    return handshakeLocked();
  }
  std::string_view NegotiatedProtocol() const override { return alpn_; }

  IOResult Read(std::span<char> p) override {
    std::lock_guard lock(mu_);
    if (lang::error err = handshakeLocked()) return {0, err};
    for (;;) {
      size_t n = 0;
      const int rc = SSL_read_ex(ssl_, p.data(), p.size(), &n);
      if (rc == 1) return {n, nullptr};
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return {0, ErrEOF()};
      if (e == SSL_ERROR_WANT_READ) {
        if (lang::error err = flushOut()) return {0, err};
        if (lang::error err = fillIn()) return {0, err};
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        if (lang::error err = flushOut()) return {0, err};
        continue;
      }
      return {0, tlsErr("read")};
    }
  }

  IOResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    if (lang::error err = handshakeLocked()) return {0, err};
    size_t done = 0;
    while (done < p.size()) {
      size_t n = 0;
      const int rc = SSL_write_ex(ssl_, p.data() + done, p.size() - done, &n);
      if (rc == 1) {
        done += n;
        if (lang::error err = flushOut()) return {done, err};
        continue;
      }
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ) {
        if (lang::error err = flushOut()) return {done, err};
        if (lang::error err = fillIn()) return {done, err};
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        if (lang::error err = flushOut()) return {done, err};
        continue;
      }
      return {done, tlsErr("write")};
    }
    return {done, nullptr};
  }

  lang::error Close() override { return conn_->Close(); }
  lang::error SetDeadline(lang::Time t) override { return conn_->SetDeadline(t); }
  lang::error SetReadDeadline(lang::Time t) override { return conn_->SetReadDeadline(t); }
  lang::error SetWriteDeadline(lang::Time t) override { return conn_->SetWriteDeadline(t); }
  const AddrPtr& LocalAddr() const override { return conn_->LocalAddr(); }
  const AddrPtr& RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  lang::error setUp() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return tlsErr("context");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!cfg_.InsecureSkipVerify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (!cfg_.RootCAsFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, cfg_.RootCAsFile.c_str(), nullptr) != 1) return tlsErr("root CAs");
      } else if (!cfg_.RootCAsPEM.empty()) {
        BIO* b = BIO_new_mem_buf(cfg_.RootCAsPEM.data(), static_cast<int>(cfg_.RootCAsPEM.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        int added = 0;
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
          added += X509_STORE_add_cert(store, x);
          X509_free(x);
        }
        BIO_free(b);
        ERR_clear_error();
        if (added == 0) return lang::NewError("tls: no certificate in root CAs");
      } else {
        SSL_CTX_set_default_verify_paths(ctx_);
      }
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) return tlsErr("session");
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // ssl_ owns both
    SSL_set_connect_state(ssl_);
    if (!cfg_.ServerName.empty()) {
      SSL_set_tlsext_host_name(ssl_, cfg_.ServerName.c_str());
    }
    if (!cfg_.InsecureSkipVerify) {
      // Without a name to check, the chain alone is not enough: refuse.
      if (cfg_.ServerName.empty()) return lang::NewError("tls: either ServerName or InsecureSkipVerify must be specified");
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, cfg_.ServerName.c_str()) != 1) return tlsErr("server name");
    }
    if (!cfg_.NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg_.NextProtos) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    return nullptr;
  }

  lang::error handshakeLocked() {
    if (done_) return nullptr;
    if (handshakeErr_) return handshakeErr_;
    if (ssl_ == nullptr) {
      if (lang::error err = setUp()) return handshakeErr_ = err;
    }
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) {
        if (lang::error err = flushOut()) return handshakeErr_ = err;
        done_ = true;
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl_, &proto, &len);
        if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
        return nullptr;
      }
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (lang::error err = flushOut()) return handshakeErr_ = err;
        if (e == SSL_ERROR_WANT_READ) {
          if (lang::error err = fillIn()) return handshakeErr_ = err;
        }
        continue;
      }
      const long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        ERR_clear_error();
        return handshakeErr_ = lang::NewError(std::string("tls: failed to verify certificate: ") +
                                              X509_verify_cert_error_string(vr));
      }
      return handshakeErr_ = tlsErr("handshake");
    }
  }

  // Writes what OpenSSL produced to the underlying connection.
  lang::error flushOut() {
    char buf[16384];
    for (;;) {
      const int n = BIO_read(out_, buf, sizeof(buf));
      if (n <= 0) return nullptr;
      if (lang::error err = conn_->Write(std::string_view(buf, static_cast<size_t>(n))).err) return err;
    }
  }

  // Reads one chunk from the underlying connection into OpenSSL.
  lang::error fillIn() {
    char buf[16384];
    IOResult r = conn_->Read(std::span<char>(buf, sizeof(buf)));
    if (r.n > 0) BIO_write(in_, buf, static_cast<int>(r.n));
    if (r.n > 0) return nullptr;
    return r.err ? r.err : ErrUnexpectedEOF();
  }

  std::unique_ptr<Conn> conn_;
  TLSConfig cfg_;
  std::mutex mu_;  // one SSL operation at a time
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool done_ = false;
  lang::error handshakeErr_;
  std::string alpn_;
};

}  // namespace

const lang::error& ErrTLSHandshakeTimeout() {
  static const lang::error& err = *new lang::error(std::make_shared<tlsHandshakeTimeoutError>());
  return err;
}

std::unique_ptr<TLSConn> TLSClient(std::unique_ptr<Conn> conn, const TLSConfig& cfg) {
  return std::make_unique<tlsConn>(std::move(conn), cfg);
}

lang::error tlsClientHandshake(TLSConn& conn, lang::Time deadline) {
  if (lang::error err = conn.SetDeadline(deadline)) {
    conn.Close();
    return err;
  }
  if (lang::error err = conn.Handshake()) {
    conn.Close();
    if (lang::IsTimeout(err)) return ErrTLSHandshakeTimeout();
    return err;
  }
  if (lang::error err = conn.SetDeadline(lang::Time{})) {
    conn.Close();
    return err;
  }
  return nullptr;
}

}  // namespace framework::lib::briskhttp
