/*
 * Sets up OpenSSL for the client end of a TLS connection and runs its handshake under a deadline.
 * TLSClient only stores the connection and settings; the context and session are made in prepare,
 * which the base class calls on the first Handshake, Read or Write. A bad setting therefore shows
 * up as a handshake error, not when the connection is wrapped. The base class moves the records,
 * and this subclass decides what to verify and how a failure reads.
 */
#include "framework/lib/briskhttp/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "framework/core/lang/format.h"
#include "framework/lib/briskhttp/tls_records.h"

namespace framework::lib::briskhttp {

namespace {

class tlsHandshakeTimeoutError final : public lang::ErrorObject {
 public:
  std::string Error() const override { return "tls handshake timed out"; }
  std::string TypeName() const override { return "briskhttp.tlsHandshakeTimeoutError"; }
  bool Timeout() const override { return true; }
};

using internal::tlsErr;

// The client end: verification, server name and ALPN offers, set up on the
// first handshake step.
class tlsConn final : public internal::tlsRecordConn {
 public:
  // The base is initialised first and keeps a reference to the connection itself, which stays
  // valid when the pointer to it moves into conn_.
  tlsConn(std::unique_ptr<Conn> conn, TLSConfig cfg)
      : tlsRecordConn(*conn), conn_(std::move(conn)), cfg_(std::move(cfg)) {}
  // The base destructor frees the session after conn_ is already gone. That works because the
  // session is tied to memory BIOs and not to the connection.
  ~tlsConn() override {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);  // the session keeps its own reference
  }

 private:
  lang::error prepare() override {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return tlsErr("context");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!cfg_.InsecureSkipVerify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      // The file wins when both a file and PEM text are set; the system's roots are used only when
      // both are empty.
      if (!cfg_.RootCAsFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, cfg_.RootCAsFile.c_str(), nullptr) != 1) return tlsErr("root CAs");
      } else if (!cfg_.RootCAsPEM.empty()) {
        BIO* b = BIO_new_mem_buf(cfg_.RootCAsPEM.data(), static_cast<int>(cfg_.RootCAsPEM.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        int added = 0;
        // Reads certificates until none is left, so the text may hold a whole bundle. The store
        // takes its own reference, hence the free after each add.
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
          added += X509_STORE_add_cert(store, x);
          X509_free(x);
        }
        BIO_free(b);
        // The read that ends the loop leaves an error in OpenSSL's queue, which would otherwise
        // show up in a later, unrelated failure.
        ERR_clear_error();
        if (added == 0) return lang::NewError("tls: no certificate in root CAs");
      } else {
        SSL_CTX_set_default_verify_paths(ctx_);
      }
    }
    SSL* session = SSL_new(ctx_);
    if (session == nullptr) return tlsErr("session");
    attach(session, false);
    if (!cfg_.ServerName.empty()) {
      SSL_set_tlsext_host_name(ssl(), cfg_.ServerName.c_str());
    }
    if (!cfg_.InsecureSkipVerify) {
      // Without a name to check, the chain alone is not enough: refuse.
      if (cfg_.ServerName.empty()) return lang::NewError("tls: either ServerName or InsecureSkipVerify must be specified");
      // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com"
      // still matches.
      SSL_set_hostflags(ssl(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl(), cfg_.ServerName.c_str()) != 1) return tlsErr("server name");
    }
    if (!cfg_.NextProtos.empty()) {
      // ALPN wants each name with its length in one byte before it: "http/1.1" becomes the byte 8
      // and then its 8 characters.
      std::string wire;
      for (const auto& p : cfg_.NextProtos) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(ssl(), reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    return nullptr;
  }

  // A verification failure is reported by its own reason, because that tells more than OpenSSL's
  // general handshake error. The queue is cleared on that path since tlsErr, which would empty it,
  // is not called.
  lang::error handshakeFailed() override {
    const long vr = SSL_get_verify_result(ssl());
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return lang::NewError(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr));
    }
    return tlsErr("handshake");
  }

  std::unique_ptr<Conn> conn_;
  TLSConfig cfg_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace

const lang::error& ErrTLSHandshakeTimeout() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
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
  // The deadline would otherwise stay on the connection and cut off later reads and writes.
  if (lang::error err = conn.SetDeadline(lang::Time{})) {
    conn.Close();
    return err;
  }
  return nullptr;
}

}  // namespace framework::lib::briskhttp
