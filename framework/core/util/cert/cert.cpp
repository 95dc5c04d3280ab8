#include "framework/core/util/cert/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::util::cert {

namespace internal {
struct CertObject {
  X509* x = nullptr;
  explicit CertObject(X509* p) : x(p) {}
  ~CertObject() { X509_free(x); }
  CertObject(const CertObject&) = delete;
  CertObject& operator=(const CertObject&) = delete;
};
struct KeyObject {
  EVP_PKEY* k = nullptr;
  explicit KeyObject(EVP_PKEY* p) : k(p) {}
  ~KeyObject() { EVP_PKEY_free(k); }
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;
};
struct PoolObject {
  X509_STORE* s = X509_STORE_new();
  ~PoolObject() { X509_STORE_free(s); }
};
}  // namespace internal

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The text of OpenSSL's last queued error (the queue is cleared).
std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

lang::Time FromAsn1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Certificate Wrap(X509* x) { return Certificate(std::make_shared<internal::CertObject>(x)); }

// Whether two extensions of the certificate share one identifier.
bool HasDuplicateExtension(const X509* x) {
  int n = X509_get_ext_count(x);
  for (int i = 0; i < n; ++i) {
    const ASN1_OBJECT* a = X509_EXTENSION_get_object(X509_get_ext(x, i));
    for (int j = i + 1; j < n; ++j) {
      if (OBJ_cmp(a, X509_EXTENSION_get_object(X509_get_ext(x, j))) == 0) return true;
    }
  }
  return false;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

lang::Result<PrivateKey> NewRSAKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return lang::Fail(lang::NewError(OpenSSLError("rsa key generation failed")));
  return PrivateKey(std::make_shared<internal::KeyObject>(k));
}

// Verifies leaf + intermediates against the store for server use. With
// `tolerate_duplicates`, only the failure raised for a certificate that
// carries an extension twice is forgiven.
lang::error VerifyChain(X509_STORE* store, const std::vector<std::string>& raw, bool tolerate_duplicates) {
  if (raw.empty()) return lang::NewError("x509: peer sent no certificate");
  std::vector<Certificate> parsed;
  for (const std::string& der : raw) {
    auto c = ParseCertificate(der);
    if (!c) return lang::Errorf("failed to parse certificate from server: %w", c.error());
    parsed.push_back(*c);
  }
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(inter, parsed[i].object()->x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  lang::error result;
  if (!ctx || X509_STORE_CTX_init(ctx, store, parsed[0].object()->x, inter) != 1) {
    result = lang::NewError("x509: " + OpenSSLError("cannot set up the verification"));
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    if (tolerate_duplicates) {
      X509_STORE_CTX_set_verify_cb(ctx, [](int ok, X509_STORE_CTX* c) -> int {
        if (ok) return ok;
        int err = X509_STORE_CTX_get_error(c);
        X509* cur = X509_STORE_CTX_get_current_cert(c);
        bool ext_error = err == X509_V_ERR_INVALID_EXTENSION || err == X509_V_ERR_UNSPECIFIED ||
                         err == X509_V_ERR_INVALID_PURPOSE || err == X509_V_ERR_INVALID_CA;
        if (ext_error && cur && HasDuplicateExtension(cur)) return 1;
        return 0;
      });
    }
    if (X509_verify_cert(ctx) != 1) {
      int err = X509_STORE_CTX_get_error(ctx);
      result = lang::NewError(std::string("x509: ") + X509_verify_cert_error_string(err));
    }
  }
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  sk_X509_free(inter);
  return result;
}

}  // namespace

std::string Certificate::DER() const {
  if (!obj_) return {};
  unsigned char* buf = nullptr;
  int n = i2d_X509(obj_->x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::PEM() const {
  if (!obj_) return {};
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), obj_->x);
  return BioText(b.get());
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  if (!obj_) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(obj_->x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Certificate::SerialHex() const {
  if (!obj_) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(obj_->x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return lang::ToLowerASCII(out);
}

bool Certificate::IsCA() const { return obj_ && X509_check_ca(obj_->x) > 0; }
lang::Time Certificate::NotBefore() const { return obj_ ? FromAsn1(X509_get0_notBefore(obj_->x)) : lang::Time{}; }
lang::Time Certificate::NotAfter() const { return obj_ ? FromAsn1(X509_get0_notAfter(obj_->x)) : lang::Time{}; }

std::vector<std::string> Certificate::Organization() const {
  std::vector<std::string> out;
  if (!obj_) return out;
  const X509_NAME* name = X509_get_subject_name(obj_->x);
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_organizationName, idx)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

std::string PrivateKey::PEM() const {
  if (!obj_) return {};
  Bio b(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS#1 ("RSA PRIVATE KEY").
  PEM_write_bio_PrivateKey_traditional(b.get(), obj_->k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

CertPool::CertPool() : obj_(std::make_shared<internal::PoolObject>()) {}

void CertPool::AddCert(const Certificate& c) {
  if (c) X509_STORE_add_cert(obj_->s, c.object()->x);
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  bool any = false;
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(obj_->s, x);
    X509_free(x);
    any = true;
  }
  ERR_clear_error();
  return any;
}

lang::Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return lang::Fail(lang::NewError("x509: " + OpenSSLError("malformed certificate")));
  return Wrap(x);
}

lang::Result<Certificate> ParseCertificatePEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (!x) return lang::Fail(lang::NewError("x509: " + OpenSSLError("no certificate found")));
  return Wrap(x);
}

lang::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return lang::Fail(lang::NewError("x509: " + OpenSSLError("no private key found")));
  return PrivateKey(std::make_shared<internal::KeyObject>(k));
}

lang::Result<CertTemplate> GetCertTemplate(const std::vector<std::string>& hosts) {
  LOG_TRACE("generate cert template");
  auto serial = RandomBytes(16);
  if (!serial) return lang::Fail(errors::New("failed to generate serial number: " + serial.error().Error()));
  CertTemplate t;
  t.SerialNumber = *serial;
  t.Organization = {std::string(kOrganization)};
  auto now = lang::Now();
  t.NotBefore = std::chrono::time_point_cast<std::chrono::seconds>(now);
  std::time_t secs = std::chrono::system_clock::to_time_t(t.NotBefore);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  tm.tm_year += 1;  // one calendar year later; 29 February rolls over to 1 March
  t.NotAfter = std::chrono::system_clock::from_time_t(timegm(&tm));
  t.BasicConstraintsValid = true;
  t.DNSNames = hosts;
  return t;
}

lang::Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const Certificate& parent, const PrivateKey& pub,
                                     const PrivateKey& signer) {
  LOG_TRACE("create cert");
  if (!pub || !signer) return lang::Fail(errors::New("x509: missing key"));
  X509* x = X509_new();
  auto fail = [&](std::string_view what) {
    X509_free(x);
    return lang::Fail(lang::NewError("x509: " + OpenSSLError(what)));
  };
  X509_set_version(x, 2);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.SerialNumber.data()),
                         static_cast<int>(tmpl.SerialNumber.size()), nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  for (const std::string& org : tmpl.Organization) {
    X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.data()), static_cast<int>(org.size()), -1,
                               0);
  }
  X509* issuer = parent ? parent.object()->x : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(tmpl.NotBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(tmpl.NotAfter));
  if (X509_set_pubkey(x, pub.object()->k) != 1) return fail("cannot set the public key");
  if (tmpl.BasicConstraintsValid &&
      !AddExt(x, issuer, NID_basic_constraints, tmpl.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return fail("cannot add basic constraints");
  }
  // Subject and issuer share one name (the vendor organisation), so the key
  // identifiers are what lets a verifier tell a leaf from its root.
  if (!AddExt(x, issuer, NID_subject_key_identifier, "hash")) return fail("cannot add subject key identifier");
  if (parent && !AddExt(x, issuer, NID_authority_key_identifier, "keyid:always")) {
    return fail("cannot add authority key identifier");
  }
  if (tmpl.KeyUsage != 0) {
    std::string ku = "critical";
    if (tmpl.KeyUsage & KeyUsageDigitalSignature) ku += ",digitalSignature";
    if (tmpl.KeyUsage & KeyUsageCertSign) ku += ",keyCertSign";
    if (!AddExt(x, issuer, NID_key_usage, ku)) return fail("cannot add key usage");
  }
  if (!tmpl.ExtKeyUsages.empty()) {
    std::string eku;
    for (ExtKeyUsage u : tmpl.ExtKeyUsages) {
      if (!eku.empty()) eku += ",";
      eku += u == ExtKeyUsage::ServerAuth ? "serverAuth" : "clientAuth";
    }
    if (!AddExt(x, issuer, NID_ext_key_usage, eku)) return fail("cannot add extended key usage");
  }
  if (!tmpl.DNSNames.empty()) {
    std::string san;
    for (const std::string& h : tmpl.DNSNames) {
      if (!san.empty()) san += ",";
      san += "DNS:" + h;
    }
    if (!AddExt(x, issuer, NID_subject_alt_name, san)) return fail("cannot add subject alternative names");
  }
  if (X509_sign(x, signer.object()->k, EVP_sha256()) <= 0) return fail("signing failed");
  Certificate built = Wrap(x);
  auto parsed = ParseCertificate(built.DER());
  if (!parsed) return lang::Fail(parsed.error());
  return CreatedCert{*parsed, parsed->PEM()};
}

RootCert GetRootCert() {
  LOG_TRACE("generate root cert");
  RootCert out;
  auto key = NewRSAKey();
  if (!key) {
    LOG_ERRORF("generating random key: %v", key.error());
    return out;
  }
  auto tmpl = GetCertTemplate({});
  if (!tmpl) {
    LOG_ERRORF("creating cert template: %v", tmpl.error());
    return out;
  }
  tmpl->IsCA = true;
  tmpl->KeyUsage = KeyUsageDigitalSignature | KeyUsageCertSign;
  tmpl->ExtKeyUsages = {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth};
  auto created = CreateCert(*tmpl, Certificate(), *key, *key);
  out.key = *key;
  if (!created) {
    LOG_ERRORF("error creating cert: %v", created.error());
    return out;
  }
  out.cert = created->cert;
  out.pem = created->pem;
  return out;
}

lang::Result<ServerCert> GenerateServerCert(const Certificate& root, const PrivateKey& root_key,
                                            std::string_view root_pem, const std::vector<std::string>& hosts) {
  if (!root || !root_key || root_pem.empty()) return lang::Fail(errors::New("empty params"));
  auto key = NewRSAKey();
  if (!key) return lang::Fail(key.error());
  auto tmpl = GetCertTemplate(hosts);
  if (!tmpl) return lang::Fail(tmpl.error());
  tmpl->KeyUsage = KeyUsageDigitalSignature;
  tmpl->ExtKeyUsages = {ExtKeyUsage::ServerAuth};
  auto created = CreateCert(*tmpl, root, *key, root_key);
  if (!created) return lang::Fail(created.error());
  return ServerCert{created->pem, key->PEM()};
}

PeerCertificateCheck GetSkipHostnameVerifyFunc(const CertPool& roots) {
  std::shared_ptr<internal::PoolObject> pool = roots.object();
  return [pool](const std::vector<std::string>& raw) { return VerifyChain(pool->s, raw, false); };
}

PeerCertificateCheck GetBypassCertificateVerifyFunc(std::shared_ptr<const CertPool> roots) {
  std::shared_ptr<internal::PoolObject> pool;
  if (roots) {
    pool = roots->object();
  } else {
    pool = std::make_shared<internal::PoolObject>();
    X509_STORE_set_default_paths(pool->s);
  }
  return [pool](const std::vector<std::string>& raw) {
    LOG_DEBUG("TLS certificate verification bypassed");
    return VerifyChain(pool->s, raw, true);
  };
}

const lang::error& ErrDuplicateExtension() {
  static const lang::error& err =
      *new lang::error(lang::Immortal(lang::NewError("x509: certificate contains duplicate extensions")));
  return err;
}

lang::Result<PKCS12Bundle> ParsePKCS12WithDuplicateExtensionTolerance(std::string_view data,
                                                                      std::string_view password) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
  lang::error err;
  PKCS12Bundle out;
  if (!p12) {
    err = lang::NewError("pkcs12: " + OpenSSLError("malformed bundle"));
  } else {
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    std::string pass(password);
    if (PKCS12_parse(p12, pass.c_str(), &key, &x, nullptr) != 1 || !key || !x) {
      EVP_PKEY_free(key);
      X509_free(x);
      err = lang::NewError("pkcs12: " + OpenSSLError("decoding failed"));
    } else if (HasDuplicateExtension(x)) {
      // OpenSSL decodes such a certificate without complaint.
      EVP_PKEY_free(key);
      X509_free(x);
      err = lang::NewErrorOfKind("pkcs12: " + ErrDuplicateExtension().Error(), ErrDuplicateExtension());
    } else {
      out.key = PrivateKey(std::make_shared<internal::KeyObject>(key));
      out.cert = Wrap(x);
    }
    PKCS12_free(p12);
  }
  if (!err) return out;
  if (lang::Is(err, ErrDuplicateExtension())) {
    LOG_WARNF("P12 certificate has duplicate extensions: %v", err);
    return lang::Fail(lang::Errorf(
        "P12 certificate contains malformed certificate (duplicate extensions) - cannot bypass this error. Please "
        "regenerate your certificate without duplicate extensions: %w",
        err));
  }
  return lang::Fail(err);
}

}  // namespace framework::core::util::cert
