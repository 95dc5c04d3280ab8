/*
 * Loads PEM certificate chains with their keys and serves them through OpenSSL. A configuration
 * collects the pairs, and the listener then builds one SSL_CTX per pair, in the same order, when
 * it is constructed. Accepted connections start on the first context. During the handshake
 * selectCert may move a connection to another context by server name, and selectALPN picks the
 * protocol. Both callbacks read the listener's state through a raw pointer.
 */
#include "framework/lib/briskhttp/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/tls_records.h"

namespace framework::lib::briskhttp {

namespace {

// Reads the whole file as raw bytes. Failure gives text such as "open cert.pem: no such file or
// directory", with the first letter of the system's reason lowered to fit mid-sentence.
lang::Result<std::string> readFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    // errno is read before any other call can overwrite it.
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = lang::ToLowerASCII(reason[0]);
    return lang::Fail(lang::Errorf("open %s: %s", std::string(path), reason));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One certificate chain with its key; the OpenSSL objects are freed with it.
struct keyPair {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  // Any member may still be null here, because a pair whose loading fails halfway is freed through
  // this same path.
  ~keyPair() {
    if (leaf) X509_free(leaf);
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
  }
};

}  // namespace

struct ServerTLSConfig::impl {
  std::vector<std::shared_ptr<keyPair>> pairs;
};

// impl_ is set from the start, and a move falls back to the copy operations declared below, so the
// methods use impl_ without a null check.
ServerTLSConfig::ServerTLSConfig() : impl_(std::make_shared<impl>()) {}
ServerTLSConfig::~ServerTLSConfig() = default;
// The copy gets its own list of pointers to the same key pairs, so a pair appended to one
// configuration later does not appear in the other.
ServerTLSConfig::ServerTLSConfig(const ServerTLSConfig& o)
    : NextProtos(o.NextProtos), impl_(std::make_shared<impl>(*o.impl_)) {}
ServerTLSConfig& ServerTLSConfig::operator=(const ServerTLSConfig& o) {
  NextProtos = o.NextProtos;
  impl_ = std::make_shared<impl>(*o.impl_);
  return *this;
}

size_t ServerTLSConfig::KeyPairCount() const { return impl_->pairs.size(); }

void ServerTLSConfig::BuildNameToCertificate() {
  // Names are matched against each certificate when a client sends one
  // (X509_check_host), so there is nothing to precompute.
}

// The certificate is read first, so its error is the one reported when both files are unreadable.
lang::error ServerTLSConfig::AppendKeyPairFiles(std::string_view certFile, std::string_view keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return cert.error();
  auto key = readFile(keyFile);
  if (!key) return key.error();
  return AppendKeyPairPEM(*cert, *key);
}

// Parses and checks everything before touching the list, so a failed call leaves the configuration
// as it was.
lang::error ServerTLSConfig::AppendKeyPairPEM(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto kp = std::make_shared<keyPair>();
  // The BIO reads certPEM in place without copying it, so the text must stay alive until BIO_free.
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  kp->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (kp->leaf == nullptr) {
    BIO_free(cb);
    ERR_clear_error();
    return lang::NewError("tls: failed to find any PEM data in certificate input");
  }
  // The first certificate is the leaf and the rest follow in input order: a PEM with a leaf and
  // two intermediates gives a chain of two.
  kp->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(kp->chain, x);
  // The read that finds no further certificate leaves an error in this thread's OpenSSL queue,
  // where a later TLS call could mistake it for its own.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  kp->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (kp->key == nullptr) {
    ERR_clear_error();
    return lang::NewError("tls: failed to find any PEM data in key input");
  }
  // Compares the key with the leaf only, which is why the server's own certificate has to come
  // first in the PEM.
  if (X509_check_private_key(kp->leaf, kp->key) != 1) {
    ERR_clear_error();
    return lang::NewError("tls: private key does not match public key");
  }
  impl_->pairs.push_back(std::move(kp));
  return nullptr;
}

// ---- the listener and its connections --------------------------------------------------

struct tlsListener::state {
  std::vector<SSL_CTX*> ctxs;           // one per key pair, same order
  std::vector<std::shared_ptr<keyPair>> pairs;
  std::string alpn;                     // NextProtos in wire form
  // Drops the listener's reference only; an SSL object made from a context holds its own.
  ~state() {
    for (SSL_CTX* c : ctxs) SSL_CTX_free(c);
  }
};

namespace {

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* st = static_cast<const tlsListener::state*>(arg);
  // NOACK lets the handshake go on without a negotiated protocol.
  if (st->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  // SSL_select_next_proto sets its outputs even when nothing matches, so they stay in locals until
  // the return value confirms a match.
  unsigned char* sel = nullptr;
  unsigned char selLen = 0;
  // Server order: the first of our protocols the client offers.
  if (SSL_select_next_proto(&sel, &selLen, reinterpret_cast<const unsigned char*>(st->alpn.data()),
                            static_cast<unsigned>(st->alpn.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  *outlen = selLen;
  return SSL_TLSEXT_ERR_OK;
}

// Keeps the current context when the client sends no name, when there is no second pair to choose,
// or when no certificate matches. The first matching pair wins, so append order matters.
int selectCert(SSL* ssl, int*, void* arg) {
  const auto* st = static_cast<const tlsListener::state*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || st->ctxs.size() < 2) return SSL_TLSEXT_ERR_OK;
  for (size_t i = 0; i < st->pairs.size(); ++i) {
    if (X509_check_host(st->pairs[i]->leaf, name, 0, 0, nullptr) == 1) {
      SSL_set_SSL_CTX(ssl, st->ctxs[i]);
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

// The server end: the session comes from the listener's context (and may
// switch context by server name during the handshake).
class serverTLSConn final : public internal::tlsRecordConn {
 public:
  // The base class is initialised before conn_, so *conn is still valid there and the move comes
  // after it.
  serverTLSConn(ConnPtr conn, SSL_CTX* ctx) : tlsRecordConn(*conn), conn_(std::move(conn)) {
    attach(SSL_new(ctx), true);
  }
  Conn* inner() const { return conn_.get(); }

 private:
  ConnPtr conn_;
};

}  // namespace

// Gives a borrowed pointer, valid only while the TLS connection lives.
Conn* tlsInnerConn(Conn* c) {
  auto* t = dynamic_cast<serverTLSConn*>(c);
  return t != nullptr ? t->inner() : nullptr;
}

tlsListener::tlsListener(Listener& inner, const ServerTLSConfig& cfg) : inner_(inner), st_(std::make_unique<state>()) {
  for (const auto& p : cfg.NextProtos) {
    // The wire form has one length byte before each name, so "http/1.1" becomes the byte 8 and its
    // eight characters. Empty names and names over 255 bytes cannot be written that way and are
    // left out.
    if (p.empty() || p.size() > 255) continue;
    st_->alpn.push_back(static_cast<char>(p.size()));
    st_->alpn += p;
  }
  // Sharing the pairs keeps them alive for this listener; pairs added to cfg afterwards are not
  // picked up.
  st_->pairs = cfg.impl_->pairs;
  for (const auto& kp : st_->pairs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, kp->leaf);
    SSL_CTX_use_PrivateKey(ctx, kp->key);
    // The add1 call takes its own reference, so the key pair still frees its chain itself.
    for (int i = 0; i < sk_X509_num(kp->chain); ++i) SSL_CTX_add1_chain_cert(ctx, sk_X509_value(kp->chain, i));
    // Each context gets the same callbacks, so protocol selection still works after selectCert has
    // switched contexts.
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, st_.get());
    SSL_CTX_set_tlsext_servername_callback(ctx, selectCert);
    SSL_CTX_set_tlsext_servername_arg(ctx, st_.get());
    st_->ctxs.push_back(ctx);
  }
}

// Defined here because unique_ptr needs the complete state type to delete it.
tlsListener::~tlsListener() = default;

lang::Result<ConnPtr> tlsListener::Accept() {
  auto c = inner_.Accept();
  if (!c) return c;
  // Without a key pair no handshake could succeed, so the accepted connection is closed and the
  // caller gets an error.
  if (st_->ctxs.empty()) {
    (*c)->Close();
    return lang::Fail(lang::NewError("tls: neither Certificates nor GetCertificate set in Config"));
  }
  return ConnPtr(std::make_shared<serverTLSConn>(std::move(*c), st_->ctxs.front()));
}

}  // namespace framework::lib::briskhttp
