#include "framework/core/util/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace cert = framework::core::util::cert;
namespace lang = framework::core::lang;

namespace {

// Root and server certificates are slow to make; one set serves every test.
struct Shared {
  cert::RootCert root = cert::GetRootCert();
  cert::ServerCert server;
  Shared() {
    auto s = cert::GenerateServerCert(root.cert, root.key, root.pem, {"localhost"});
    if (s) server = *s;
  }
};
const Shared& Certs() {
  static Shared s;
  return s;
}

std::string TempDir() {
  std::string d = (std::filesystem::temp_directory_path() / ("cert_test_" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(d);
  return d;
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(Cert, ServerCertVerifiesWithOpenSSL) {
  const Shared& c = Certs();
  ASSERT_TRUE(c.root.cert);
  ASSERT_FALSE(c.server.cert_pem.empty());
  EXPECT_NE(c.server.key_pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  std::string dir = TempDir();
  std::ofstream(dir + "/root.pem") << c.root.pem;
  std::ofstream(dir + "/server.pem") << c.server.cert_pem;
  std::ofstream(dir + "/server.key") << c.server.key_pem;
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir + "/root.pem " + dir + "/server.pem"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir + "/root.pem -verify_hostname localhost " + dir + "/server.pem"), 0);
  EXPECT_NE(Shell("openssl verify -CAfile " + dir + "/root.pem -verify_hostname example.com " + dir + "/server.pem"), 0);
  // The key belongs to the certificate.
  EXPECT_EQ(Shell("sh -c 'test \"$(openssl x509 -noout -modulus -in " + dir + "/server.pem)\" = \"$(openssl rsa "
                "-noout -modulus -in " + dir + "/server.key)\"'"),
            0);
  std::filesystem::remove_all(dir);
}

TEST(Cert, ServerCertContent) {
  const Shared& c = Certs();
  auto server = cert::ParseCertificatePEM(c.server.cert_pem);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_FALSE(server->IsCA());
  EXPECT_TRUE(c.root.cert.IsCA());
  EXPECT_EQ(server->Organization(), std::vector<std::string>{std::string(cert::kOrganization)});
  std::time_t start = std::chrono::system_clock::to_time_t(server->NotBefore());
  std::time_t end = std::chrono::system_clock::to_time_t(server->NotAfter());
  struct tm a {}, b {};
  gmtime_r(&start, &a);
  gmtime_r(&end, &b);
  if (!(a.tm_mon == 1 && a.tm_mday == 29)) {
    EXPECT_EQ(b.tm_year, a.tm_year + 1);
    EXPECT_EQ(b.tm_mon, a.tm_mon);
    EXPECT_EQ(b.tm_mday, a.tm_mday);
    EXPECT_EQ(b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec, a.tm_hour * 3600 + a.tm_min * 60 + a.tm_sec);
  }
  EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                       server->NotBefore())
                         .count()),
            120);
}

TEST(Cert, TemplateSerialsAndHosts) {
  auto a = cert::GetCertTemplate({"b.example", "a.example"});
  auto b = cert::GetCertTemplate({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SerialNumber.size(), 16u);
  EXPECT_NE(a->SerialNumber, b->SerialNumber);
  EXPECT_EQ(a->DNSNames, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_FALSE(a->IsCA);
}

TEST(Cert, EmptyParams) {
  const Shared& c = Certs();
  struct {
    const char* name;
    cert::Certificate root;
    cert::PrivateKey key;
    std::string pem;
  } rows[] = {
      {"empty pem", c.root.cert, c.root.key, ""},
      {"no cert", cert::Certificate(), c.root.key, c.root.pem},
      {"no key", c.root.cert, cert::PrivateKey(), c.root.pem},
  };
  for (const auto& row : rows) {
    auto r = cert::GenerateServerCert(row.root, row.key, row.pem, {"localhost"});
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().Error(), "empty params") << row.name;
  }
}

TEST(Cert, SkipHostnameCheck) {
  const Shared& c = Certs();
  cert::CertPool pool;
  pool.AddCert(c.root.cert);
  auto check = cert::GetSkipHostnameVerifyFunc(pool);
  auto leaf = cert::ParseCertificatePEM(c.server.cert_pem);
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(check({leaf->DER()}));

  // Signed by another root: rejected.
  cert::RootCert other = cert::GetRootCert();
  auto foreign = cert::GenerateServerCert(other.cert, other.key, other.pem, {"anything.example"});
  ASSERT_TRUE(foreign);
  auto foreign_leaf = cert::ParseCertificatePEM(foreign->cert_pem);
  ASSERT_TRUE(foreign_leaf);
  EXPECT_TRUE(check({foreign_leaf->DER()}));

  EXPECT_NE(check({"garbage"}).Error().find("failed to parse certificate from server: "), std::string::npos);
  EXPECT_TRUE(check({}));
}

TEST(Cert, BypassStillVerifiesTheChain) {
  const Shared& c = Certs();
  auto pool = std::make_shared<cert::CertPool>();
  pool->AddCert(c.root.cert);
  auto check = cert::GetBypassCertificateVerifyFunc(pool);
  auto leaf = cert::ParseCertificatePEM(c.server.cert_pem);
  ASSERT_TRUE(leaf);
  EXPECT_FALSE(check({leaf->DER()}));
  cert::RootCert other = cert::GetRootCert();
  auto foreign = cert::GenerateServerCert(other.cert, other.key, other.pem, {"localhost"});
  ASSERT_TRUE(foreign);
  auto foreign_leaf = cert::ParseCertificatePEM(foreign->cert_pem);
  EXPECT_TRUE(check({foreign_leaf->DER()}));
}

TEST(Cert, PKCS12) {
  const Shared& c = Certs();
  std::string dir = TempDir();
  std::ofstream(dir + "/s.pem") << c.server.cert_pem;
  std::ofstream(dir + "/s.key") << c.server.key_pem;
  ASSERT_EQ(Shell("openssl pkcs12 -export -in " + dir + "/s.pem -inkey " + dir + "/s.key -out " + dir +
                "/s.p12 -passout pass:pw"),
            0);
  std::ifstream in(dir + "/s.p12", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ok = cert::ParsePKCS12WithDuplicateExtensionTolerance(data, "pw");
  ASSERT_TRUE(ok) << ok.error().Error();
  EXPECT_EQ(ok->cert.DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_FALSE(cert::ParsePKCS12WithDuplicateExtensionTolerance(data, "wrong"));
  EXPECT_FALSE(cert::ParsePKCS12WithDuplicateExtensionTolerance("junk", "pw"));
  std::filesystem::remove_all(dir);
}

// A self-signed certificate in a bundle protected by "pw", carrying the
// comment extension once or twice.
std::string BundleWithComments(int comments) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("dup"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  for (int i = 0; i < comments; ++i) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, "twice");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  PKCS12* p12 = PKCS12_create("pw", "dup", key, x, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<const char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(Cert, PKCS12WithADuplicateExtensionIsRefusedByKind) {
  auto once = cert::ParsePKCS12WithDuplicateExtensionTolerance(BundleWithComments(1), "pw");
  ASSERT_TRUE(once) << once.error().Error();
  auto twice = cert::ParsePKCS12WithDuplicateExtensionTolerance(BundleWithComments(2), "pw");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(lang::Is(twice.error(), cert::ErrDuplicateExtension()));
  EXPECT_EQ(twice.error().Error(),
            "P12 certificate contains malformed certificate (duplicate extensions) - cannot bypass this error. Please "
            "regenerate your certificate without duplicate extensions: pkcs12: x509: certificate contains duplicate "
            "extensions");
  // Another failure is no such kind.
  auto wrong = cert::ParsePKCS12WithDuplicateExtensionTolerance(BundleWithComments(2), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(lang::Is(wrong.error(), cert::ErrDuplicateExtension()));
}
