/*
 * Builds OpenSSL server contexts and plain-data client settings from a `tls` block, and makes or
 * renews the private CA and instance certificate for a server whose block names no files. On the
 * server side GetServerTLSConfigAt sets up the context, EnsureGenerated puts usable files on disk
 * and their names into the block, the key pair is loaded from those names, and RequireClientCerts
 * installs the client CA pool. CA text and pool sit in one TLSState behind a mutex, and text once
 * kept wins over a CA file named by a later block. The client side uses none of that state: it
 * reads PEM or PKCS#12 files into a ClientTLSConfig. The remaining helpers render a certificate as
 * a text summary.
 */
#include "framework/core/api/tls.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "framework/core/api/auto_issue.h"
#include "framework/core/api/openssl_handles.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"

namespace framework::core::api {

namespace {

namespace cert = util::cert;

// TLS 1.2 suites in the server's order: forward secrecy only (no static RSA
// key exchange).
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA";
// In the server's order of preference; the list applies to TLS 1.2 and TLS 1.3 alike, unlike the
// suites above.
constexpr const char* kCurves = "P-256:P-384:X25519";

// What the process keeps for both servers.
struct TLSState {
  // Guards the fields below. GenerateAll, RequireClientCerts and ResetTLSStateForTest lock it
  // themselves and it is not recursive, so none of them may be called with it held.
  std::mutex mu;
  std::string caText;  // the CA's PEM text, once generated or read
  cert::Certificate ca;
  cert::PrivateKey caKey;
  X509_STORE* clientCAs = nullptr;  // created by the first server that verifies clients
};

TLSState& TLSShared() {
  static auto* s = new TLSState();  // lives as long as the servers using it
  return *s;
}

using internal::Bio;
using internal::OpenSSLErrors;
using internal::X509Ptr;

// Goes through the DER bytes to get an OpenSSL object of its own; the result is null when OpenSSL
// cannot parse them. d2i_X509 advances the pointer it is given, hence the separate `p`.
X509Ptr ToX509(const cert::Certificate& c) {
  const std::string der = c.DER();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Writes a generated file under a temporary name and renames it; a key is
// created readable by its owner only, a certificate gets the ordinary mode.
lang::error WriteCertFile(const std::string& path, std::string_view data, bool secret) {
  if (lang::error err = util::WriteFileAtomic(path, data)) return err;
  // Widened only after the write has succeeded; chmod sets the mode exactly, whatever the umask.
  if (!secret) ::chmod(path.c_str(), 0644);
  return nullptr;
}

// An empty certificate counts as not valid, and so does one whose NotAfter is exactly now.
// NotBefore is not looked at.
bool StillValid(const cert::Certificate& c) { return c && lang::Now() < c.NotAfter(); }

// A new instance certificate for `domain` signed by the CA.
lang::error WriteInstance(const cert::Certificate& ca, const cert::PrivateKey& caKey, const std::string& caPEM,
                          const std::string& domain, const std::string& certFile, const std::string& keyFile) {
  lang::Result<cert::ServerCert> server = cert::GenerateServerCert(ca, caKey, caPEM, {domain});
  if (!server) return server.error();
  // A failed write is logged, not returned: the caller goes on to load whatever pair is on disk,
  // and that load reports a certificate and key that do not match.
  if (lang::error err = WriteCertFile(certFile, server->cert_pem, false)) LOG_ERROR(err);
  if (lang::error err = WriteCertFile(keyFile, server->key_pem, true)) LOG_ERROR(err);
  return nullptr;
}

// Generates the CA and the instance certificate under `dir`.
lang::error GenerateAll(config::TLSConfig& block, const std::string& dir, const std::string& caKeyFile) {
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return lang::NewError(lang::Sprintf("mkdir %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0775);
  LOG_INFO("auto generating cert files");
  cert::RootCert root = cert::GetRootCert();
  {
    // The lock covers just these assignments, not the key generation or the file writes. The new
    // text replaces the kept one, so a RequireClientCerts that follows reads this CA from memory
    // and not from the file.
    TLSState& s = TLSShared();
    std::lock_guard lock(s.mu);
    s.ca = root.cert;
    s.caKey = root.key;
    s.caText = root.pem;
  }
  // Written into the caller's block, so the caller sees the name the certificate was made for.
  if (block.DefaultDomain.empty()) block.DefaultDomain = "localhost";
  lang::Result<cert::ServerCert> server = cert::GenerateServerCert(root.cert, root.key, root.pem, {block.DefaultDomain});
  if (!server) return server.error();
  // The CA key goes first and is the one write whose failure ends the method: without it on disk
  // the CA could not renew an instance certificate later, so none of the other three files is
  // written.
  if (lang::error err = WriteCertFile(caKeyFile, root.key.PEM(), true)) return err;
  if (lang::error err = WriteCertFile(block.TLSCACertFile, root.pem, false)) LOG_ERROR(err);
  if (lang::error err = WriteCertFile(block.TLSCertFile, server->cert_pem, false)) LOG_ERROR(err);
  if (lang::error err = WriteCertFile(block.TLSKeyFile, server->key_pem, true)) LOG_ERROR(err);
  return nullptr;
}

// The generated files are reused; an instance certificate that has expired
// is renewed by the CA when its key is there and the CA is still valid,
// otherwise everything is made anew.
lang::error EnsureGenerated(config::TLSConfig& block, const std::string& dataDir) {
  const std::string dir = util::JoinPath(dataDir, "certs");
  block.TLSCertFile = util::JoinPath(dir, "instance.crt");
  block.TLSKeyFile = util::JoinPath(dir, "instance.key");
  block.TLSCACertFile = util::JoinPath(dir, "ca.crt");
  const std::string caKeyFile = util::JoinPath(dir, "ca.key");
  // A missing ca.key does not count here, because the key is needed for a renewal only.
  if (!util::FileExists(block.TLSCACertFile) || !util::FileExists(block.TLSCertFile) ||
      !util::FileExists(block.TLSKeyFile)) {
    return GenerateAll(block, dir, caKeyFile);
  }
  lang::Result<std::string> instancePEM = util::FileGetContent(block.TLSCertFile);
  // A file that cannot be read becomes a failed parse, so both cases take the same road to
  // replacement below.
  lang::Result<cert::Certificate> instance =
      instancePEM ? cert::ParseCertificatePEM(*instancePEM) : lang::Result<cert::Certificate>(lang::Fail(instancePEM.error()));
  if (instance && StillValid(*instance)) return nullptr;
  LOG_INFOF("the certificate %s has expired or cannot be read, replacing it", block.TLSCertFile);
  lang::Result<std::string> caPEM = util::FileGetContent(block.TLSCACertFile);
  lang::Result<std::string> caKeyPEM = util::FileGetContent(caKeyFile);
  // Renewal needs the CA certificate, its key and an unexpired CA. If one of them is lacking,
  // control falls through to GenerateAll, which replaces the CA too, and client certificates
  // signed by the old one then have to be issued again.
  if (caPEM && caKeyPEM) {
    lang::Result<cert::Certificate> ca = cert::ParseCertificatePEM(*caPEM);
    lang::Result<cert::PrivateKey> caKey = cert::ParsePrivateKeyPEM(*caKeyPEM);
    if (ca && caKey && StillValid(*ca)) {
      std::string domain = block.DefaultDomain.empty() ? "localhost" : block.DefaultDomain;
      // The name in the old certificate wins over the block's: an expired certificate for
      // "node.example" is renewed for "node.example" even when DefaultDomain is empty and would
      // give "localhost". DefaultDomain itself is not changed on this road.
      if (instance && !instance->DNSNames().empty()) domain = instance->DNSNames().front();
      return WriteInstance(*ca, *caKey, *caPEM, domain, block.TLSCertFile, block.TLSKeyFile);
    }
  }
  return GenerateAll(block, dir, caKeyFile);
}

// Demands client certificates signed by the kept CA (read from `ca_file`
// when nothing is kept yet).
lang::error RequireClientCerts(SSL_CTX* ctx, const config::TLSConfig& block) {
  TLSState& s = TLSShared();
  std::lock_guard lock(s.mu);
  if (!s.clientCAs) s.clientCAs = X509_STORE_new();
  // The file is read only while no text is kept, so the first CA of the process serves later
  // blocks as well, even if they name another file.
  if (s.caText.empty() && !block.TLSCACertFile.empty() && util::FileExists(block.TLSCACertFile)) {
    lang::Result<std::string> text = util::FileGetContent(block.TLSCACertFile);
    if (!text) return text.error();
    s.caText = *text;
  }
  // The BIO reads straight from caText without copying it, so the text must stay unchanged while
  // the loop runs; the lock sees to that.
  Bio bio(BIO_new_mem_buf(s.caText.data(), static_cast<int>(s.caText.size())));
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // Reads one certificate after another until PEM_read_bio_X509 finds no more. The store takes its
  // own reference and the subject name is duplicated, so `x` can be freed in each round.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s.clientCAs, x);  // a certificate already there is kept once
    if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x))) sk_X509_NAME_push(names, n);
    X509_free(x);
  }
  // The loop ends by failing to find another PEM block, which leaves an entry in this thread's
  // error queue; it would otherwise turn up in the report of a later, unrelated call.
  ERR_clear_error();
  // SSL_CTX_set_cert_store takes over one reference. The extra one keeps the shared pool alive
  // when a context is freed, so the next server can use it again.
  X509_STORE_up_ref(s.clientCAs);
  SSL_CTX_set_cert_store(ctx, s.clientCAs);
  // Takes ownership of `names`, the list sent to clients so that they can choose a certificate
  // from a CA the server accepts.
  SSL_CTX_set_client_CA_list(ctx, names);
  // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag makes
  // the handshake fail then.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  LOG_INFO("TLS client required to verify client cert");
  return nullptr;
}

// Prints the name in RFC 2253 form. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F as they
// are, so "ü" stays readable instead of becoming "\C3\BC". The data belongs to the BIO and is
// copied before that is freed.
std::string NameText(X509_NAME* name) {
  Bio b(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// ASN1_TIME_to_tm gives the time in UTC, so the literal "Z" is right without a conversion. A time
// that cannot be parsed gives "". The usual text has 20 characters, as in "2030-01-02T03:04:05Z".
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string SignatureAlgorithm(const X509* x) {
  switch (X509_get_signature_nid(x)) {
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_sha1WithRSAEncryption: return "SHA1-RSA";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    // Other algorithms appear under OpenSSL's short name, for example "RSA-SHA224".
    default: return OBJ_nid2sn(X509_get_signature_nid(x));
  }
}

// The subject alternative names of one kind, as Go's %v of a list prints them.
std::string AltNames(X509* x, int kind) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != kind) continue;
    if (kind == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      char buf[64] = {0};
      // Addresses are raw bytes, 4 for IPv4 and 16 for IPv6; with another length the entry stays
      // an empty string.
      if (ip->length == 4) {
        std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", ip->data[0], ip->data[1], ip->data[2], ip->data[3]);
      } else if (ip->length == 16) {
        inet_ntop(AF_INET6, ip->data, buf, sizeof(buf));
      }
      out.emplace_back(buf);
    } else {
      const ASN1_IA5STRING* s = kind == GEN_DNS ? n->d.dNSName : n->d.rfc822Name;
      // The length is passed along because ASN.1 strings need not end in a NUL.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
  }
  GENERAL_NAMES_free(names);
  std::string text = "[";
  for (size_t i = 0; i < out.size(); i++) text += (i ? " " : "") + out[i];
  return text + "]";
}

}  // namespace

// The data directory is asked for only when files may have to be generated. Otherwise "" is
// passed, which is never used, because EnsureGenerated is reached only under the same three
// conditions.
lang::Result<std::shared_ptr<httpserver::TLSConfig>> GetServerTLSConfig(config::TLSConfig& block) {
  if (block.TLSCertFile.empty() && block.TLSKeyFile.empty() && !block.AutoIssue.Enabled) {
    return internal::GetServerTLSConfigAt(block, global::Env()->GetDataDir());
  }
  return internal::GetServerTLSConfigAt(block, "");
}

namespace internal {

lang::Result<std::shared_ptr<httpserver::TLSConfig>> GetServerTLSConfigAt(config::TLSConfig& block,
                                                                          const std::string& dataDir) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return lang::Fail(lang::NewError("tls: " + OpenSSLErrors()));
  std::shared_ptr<httpserver::TLSConfig> cfg = httpserver::TLSConfig::Adopt(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set1_groups_list(raw, kCurves);
  // Renegotiation is a TLS 1.2 matter; refusing it means a client cannot make the server repeat
  // the handshake on an open connection.
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cipher_list(raw, kTLS12Suites);
  // Idle connections give back their read and write buffers, which saves memory when many are kept
  // open.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // Resumed sessions keep their verified client; OpenSSL needs a context
  // name for that.
  static const unsigned char kSessionContext[] = "ruvo";
  // The size less one drops the terminating NUL, so the name is 4 bytes long.
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof(kSessionContext) - 1);

  // Both names must be empty for automatic certificates. With just one set, control goes on to the
  // load below, which fails on the empty name.
  if (block.TLSCertFile.empty() && block.TLSKeyFile.empty()) {
    if (block.AutoIssue.Enabled) {
      // No client certificate is demanded on this road.
      AutoIssueTLSCertificates(block, *cfg);
      return cfg;
    }
    if (lang::error err = EnsureGenerated(block, dataDir)) return lang::Fail(err);
  }

  // A load failure is held back until RequireClientCerts has run, so the CA text is kept even when
  // the key pair is bad, and an unreadable CA file is the error returned if both fail.
  // OpenSSLErrors is called here, before RequireClientCerts clears the queue.
  lang::error loadErr;
  if (SSL_CTX_use_certificate_chain_file(raw, block.TLSCertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(raw, block.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(raw) != 1) {
    loadErr = lang::NewError(lang::Sprintf("tls: failed to load key pair %q, %q: %s", block.TLSCertFile,
                                           block.TLSKeyFile, OpenSSLErrors()));
  }
  if (!block.TLSInsecureSkipVerify) {
    if (lang::error err = RequireClientCerts(raw, block)) return lang::Fail(err);
  }
  if (loadErr) return lang::Fail(loadErr);
  return cfg;
}

}  // namespace internal

// `cfg` and `pool` are changed only after the bundle has been parsed, so a failure leaves both as
// they were.
lang::error loadP12Cert(ClientTLSConfig& cfg, std::string& pool, const config::TLSConfig& block) {
  LOG_TRACE("start loading P12 cert");
  lang::Result<std::string> data = util::FileGetContent(block.TLSCertFile);
  if (!data) return lang::Errorf("read p12 cert: %w", data.error());
  lang::Result<cert::PKCS12Bundle> bundle =
      cert::ParsePKCS12WithDuplicateExtensionTolerance(*data, block.TLSCertPassword.Get());
  if (!bundle) {
    if (!lang::Is(bundle.error(), cert::ErrDuplicateExtension())) {
      LOG_ERROR("P12 certificate parsing error: ", bundle.error());
      return lang::Errorf("parse p12 cert: %w", bundle.error());
    }
    // Returned without the "parse p12 cert" prefix, unlike other parse errors.
    LOG_ERRORF("%v", bundle.error());
    return bundle.error();
  }
  cfg.CertPEM = bundle->cert.PEM();
  cfg.KeyPEM = bundle->key.PEM();
  pool += bundle->cert.PEM();
  LOG_TRACE("success loaded P12 cert");
  if (lang::DebugMode()) printCertInfo(bundle->cert, block.TLSCertFile);
  return nullptr;
}

lang::Result<ClientTLSConfig> GetClientTLSConfig(config::TLSConfig& block) {
  ClientTLSConfig cfg;
  // A negative size is treated like 0.
  cfg.ClientSessionCacheSize = block.ClientSessionCacheSize > 0 ? block.ClientSessionCacheSize : 0;
  // Tolerating malformed certificates does not mean trusting every peer:
  // the chain is still verified.
  cfg.InsecureSkipVerify = block.TLSInsecureSkipVerify;
  cfg.TolerateDuplicateExtensions = block.TLSBypassMalformedCert;
  if (block.TLSBypassMalformedCert) {
    LOG_DEBUG("TLS certificate bypass enabled for malformed certificates (duplicate extensions)");
  }
  std::string pool;
  // A CA file that is named but does not exist leaves the system roots in use; one that exists but
  // cannot be read is an error.
  if (!block.TLSCACertFile.empty() && util::FileExists(block.TLSCACertFile)) {
    lang::Result<std::string> text = util::FileGetContent(block.TLSCACertFile);
    if (!text) return lang::Fail(text.error());
    pool = *text;
    cfg.UseSystemRoots = false;
  }
  if (!block.TLSCertFile.empty() && util::FileExists(block.TLSCertFile)) {
    const std::filesystem::path certPath(block.TLSCertFile);
    const std::string ext = certPath.extension().string();
    // The comparison is case-sensitive: "client.P12" is not taken for a bundle here and goes to
    // the branches below.
    if (ext == ".p12" || ext == ".pfx") {
      if (lang::error err = loadP12Cert(cfg, pool, block)) {
        LOG_ERROR(err);
        return lang::Fail(err);
      }
    } else if (!block.TLSKeyFile.empty() && util::FileExists(block.TLSKeyFile)) {
      lang::Result<std::string> certPEM = util::FileGetContent(block.TLSCertFile);
      lang::Result<std::string> keyPEM = util::FileGetContent(block.TLSKeyFile);
      lang::error err = !certPEM ? certPEM.error() : !keyPEM ? keyPEM.error() : nullptr;
      if (!err) {
        // Parsing serves as a check only. The files' own text is stored, so further certificates
        // in a chain file are kept.
        lang::Result<cert::Certificate> c = cert::ParseCertificatePEM(*certPEM);
        lang::Result<cert::PrivateKey> k = cert::ParsePrivateKeyPEM(*keyPEM);
        err = !c ? c.error() : !k ? k.error() : nullptr;
      }
      if (err) return lang::Fail(lang::Errorf("load pem cert: %w", err));
      cfg.CertPEM = *certPEM;
      cfg.KeyPEM = *keyPEM;
    } else {
      // Last resort when the key file is missing: the same path with ".p12", so "client.crt" leads
      // to "client.p12". If that exists it is loaded and its name goes into the caller's block; if
      // not, the configuration simply has no client certificate.
      const std::string p12 = std::filesystem::path(certPath).replace_extension(".p12").string();
      if (util::FileExists(p12)) {
        config::TLSConfig withBundle = block;
        withBundle.TLSCertFile = p12;
        block.TLSCertFile = p12;
        if (lang::error err = loadP12Cert(cfg, pool, withBundle)) return lang::Fail(err);
      }
    }
  }
  cfg.RootCAsPEM = std::move(pool);
  cfg.ServerName = block.DefaultDomain;
  // Set only while the chain is still verified; with InsecureSkipVerify there is no check left to
  // relax.
  cfg.SkipHostnameVerify = !cfg.InsecureSkipVerify && block.SkipDomainVerify;
  return cfg;
}

// GetClientTLSConfig may rewrite TLSCertFile, so it works on a copy and the caller's block stays
// as it was.
ClientTLSConfig SimpleGetTLSConfig(const config::TLSConfig* block) {
  if (!block) return ClientTLSConfig{};
  config::TLSConfig copy = *block;
  lang::Result<ClientTLSConfig> cfg = GetClientTLSConfig(copy);
  return cfg ? *cfg : ClientTLSConfig{};
}

// Returns "" when OpenSSL cannot parse the certificate. The values start in column 16, which is
// why "Email Addresses:", 16 characters long, has no space after it.
std::string CertInfoText(const cert::Certificate& c, const std::string& source) {
  X509Ptr x = ToX509(c);
  if (!x) return "";
  std::string serial;
  // The serial number can be longer than any integer type, so it is turned into decimal text
  // through a BIGNUM. BN_bn2dec allocates the text, and OPENSSL_free must release it.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr)) {
    char* dec = BN_bn2dec(bn);
    serial = dec ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
  }
  std::string out = "-----[ TLS Certificate Loaded ]-----\n";
  out += lang::Sprintf("Source File:    %s\n", source);
  out += lang::Sprintf("Subject:        %s\n", NameText(X509_get_subject_name(x.get())));
  out += lang::Sprintf("Issuer:         %s\n", NameText(X509_get_issuer_name(x.get())));
  out += lang::Sprintf("Serial Number:  %s\n", serial);
  out += lang::Sprintf("Valid From:     %s\n", TimeText(X509_get0_notBefore(x.get())));
  out += lang::Sprintf("Valid To:       %s\n", TimeText(X509_get0_notAfter(x.get())));
  out += "DNS Names:      " + AltNames(x.get(), GEN_DNS) + "\n";
  out += "Email Addresses:" + AltNames(x.get(), GEN_EMAIL) + "\n";
  out += "IP Addresses:   " + AltNames(x.get(), GEN_IPADD) + "\n";
  out += lang::Sprintf("Signature Algo: %s\n", SignatureAlgorithm(x.get()));
  // As wide as the heading line.
  out += std::string(36, '-') + "\n";
  return out;
}

void printCertInfo(const cert::Certificate& c, const std::string& source) {
  const std::string text = CertInfoText(c, source);
  // Written by length and not as a format string, so a "%" in a certificate name does no harm; the
  // flush makes it appear at once when output is buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace internal {

void ResetTLSStateForTest() {
  TLSState& s = TLSShared();
  std::lock_guard lock(s.mu);
  s.caText.clear();
  s.ca = {};
  s.caKey = {};
  // Drops only the reference kept here; contexts that still use the pool hold their own. The
  // pointer must become null so that the next RequireClientCerts creates a new pool.
  if (s.clientCAs) X509_STORE_free(s.clientCAs);
  s.clientCAs = nullptr;
}

}  // namespace internal

}  // namespace framework::core::api
