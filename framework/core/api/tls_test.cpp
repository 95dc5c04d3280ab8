/*
 * Tests the server and client TLS configurations with real files in a temporary directory and real
 * handshakes over loopback. The server tests call GetServerTLSConfigAt through the fixture, which
 * clears the process-wide CA state before and after each test, then compare the files under
 * "certs" or serve the result with ServedTLS and connect with Get. Expiry is brought about in two
 * ways: Issue makes a certificate that has already ended, and a fake clock moves the present
 * forward. The client tests look at the fields of ClientTLSConfig without connecting, and the last
 * test checks the summary text line by line.
 */
#include "framework/core/api/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include "framework/core/lang/clock.h"
#include "framework/core/util/files.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/server.h"

namespace framework::core::api {
namespace {

namespace cert = util::cert;
namespace testing = framework::core::util::testing;

// An unreadable file gives "", so a test that needs the content has to notice an empty text by
// itself.
std::string SlurpFile(const std::string& path) {
  auto text = util::FileGetContent(path);
  return text ? *text : std::string();
}

// ASSERT_FALSE leaves only this helper when the write fails; the test is marked as failed but runs
// on.
void PutFile(const std::string& path, std::string_view data) { ASSERT_FALSE(util::WriteFileAtomic(path, data)); }

// A certificate of `key` signed by the CA for client (or server) use,
// valid until `notAfter`.
std::string Issue(const cert::Certificate& ca, const cert::PrivateKey& caKey, const cert::PrivateKey& key,
                  cert::ExtKeyUsage usage, lang::Time notAfter, std::vector<std::string> hosts = {"localhost"}) {
  // The template's usage and dates are overridden below. The caller brings its own key, so one key
  // can be certified by several CAs.
  auto tmpl = cert::GetCertTemplate(hosts);
  EXPECT_TRUE(tmpl.has_value());
  tmpl->KeyUsage = cert::KeyUsageDigitalSignature;
  tmpl->ExtKeyUsages = {usage};
  tmpl->NotAfter = notAfter;
  // Keeps the validity period the right way round for a certificate that is to be expired already.
  // With an end one hour ago and a template that starts later than that, the start becomes 25
  // hours ago.
  if (notAfter < tmpl->NotBefore) tmpl->NotBefore = notAfter - std::chrono::hours(24);
  auto made = cert::CreateCert(*tmpl, ca, key, caKey);
  EXPECT_TRUE(made.has_value());
  return made ? made->pem : std::string();
}

// The CA text and client pool outlive a single test, so they are cleared on both sides. Without
// that, the CA of an earlier test would still decide which clients are accepted in the next one.
class TLSCertsTest : public ::testing::Test {
 protected:
  TLSCertsTest() : dir_("tls_certs") { internal::ResetTLSStateForTest(); }
  ~TLSCertsTest() override { internal::ResetTLSStateForTest(); }

  std::string Certs(const std::string& name) const { return dir_.path() + "/certs/" + name; }

  // Takes the data directory from the fixture, so no global environment is needed.
  lang::Result<std::shared_ptr<httpserver::TLSConfig>> Generate(config::TLSConfig& block) {
    return internal::GetServerTLSConfigAt(block, dir_.path());
  }

  testing::TempDir dir_;
};

TEST_F(TLSCertsTest, GeneratesFourFilesOnceAndNamesThemInTheBlock) {
  config::TLSConfig block;
  ASSERT_TRUE(Generate(block).has_value());
  EXPECT_EQ(block.TLSCertFile, Certs("instance.crt"));
  EXPECT_EQ(block.TLSKeyFile, Certs("instance.key"));
  EXPECT_EQ(block.TLSCACertFile, Certs("ca.crt"));
  EXPECT_EQ(block.DefaultDomain, "localhost");
  // Both private keys must have mode 0600 exactly; the two certificates are left out, as they get
  // the ordinary mode.
  for (const char* key : {"ca.key", "instance.key"}) {
    EXPECT_EQ(std::filesystem::status(Certs(key)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << key;
  }
  auto instance = cert::ParseCertificatePEM(SlurpFile(Certs("instance.crt")));
  ASSERT_TRUE(instance.has_value());
  EXPECT_EQ(instance->DNSNames(), std::vector<std::string>{"localhost"});

  const std::string ca = SlurpFile(Certs("ca.crt"));
  // With the memory cleared, the second call can rely only on the files; an unchanged ca.crt shows
  // that they were reused and not made again.
  internal::ResetTLSStateForTest();  // as a new process
  config::TLSConfig again;
  ASSERT_TRUE(Generate(again).has_value());
  EXPECT_EQ(SlurpFile(Certs("ca.crt")), ca);
}

// A valid instance certificate ends EnsureGenerated before ca.key is read, so the missing key goes
// unnoticed and is not created again.
TEST_F(TLSCertsTest, MissingCAKeyRegeneratesNothing) {
  config::TLSConfig block;
  ASSERT_TRUE(Generate(block).has_value());
  const std::string instance = SlurpFile(Certs("instance.crt"));
  std::filesystem::remove(Certs("ca.key"));
  config::TLSConfig again;
  ASSERT_TRUE(Generate(again).has_value());
  EXPECT_EQ(SlurpFile(Certs("instance.crt")), instance);
  EXPECT_FALSE(util::FileExists(Certs("ca.key")));
}

TEST_F(TLSCertsTest, ExpiredInstanceIsRenewedByAValidCA) {
  config::TLSConfig block;
  block.DefaultDomain = "node.example";
  ASSERT_TRUE(Generate(block).has_value());
  const std::string ca = SlurpFile(Certs("ca.crt"));
  auto caCert = cert::ParseCertificatePEM(ca);
  auto caKey = cert::ParsePrivateKeyPEM(SlurpFile(Certs("ca.key")));
  ASSERT_TRUE(caCert && caKey);
  // Only the key of this root is used; it serves as a fresh key pair for the expired instance
  // certificate.
  cert::RootCert other = cert::GetRootCert();
  // Signed by the real CA but ended an hour ago, so the CA is the part that is still valid and
  // renewal is the expected road, not a new CA.
  PutFile(Certs("instance.crt"), Issue(*caCert, *caKey, other.key, cert::ExtKeyUsage::ServerAuth,
                                     lang::Now() - std::chrono::hours(1), {"node.example"}));
  PutFile(Certs("instance.key"), other.key.PEM());

  // This block has no DefaultDomain, so "node.example" in the renewed certificate can only come
  // from the expired one.
  config::TLSConfig again;
  ASSERT_TRUE(Generate(again).has_value());
  EXPECT_EQ(SlurpFile(Certs("ca.crt")), ca);
  auto renewed = cert::ParseCertificatePEM(SlurpFile(Certs("instance.crt")));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_GT(renewed->NotAfter(), lang::Now());
  EXPECT_EQ(renewed->DNSNames(), std::vector<std::string>{"node.example"});
}

TEST_F(TLSCertsTest, ExpiredCAMakesAllFilesAnew) {
  config::TLSConfig block;
  ASSERT_TRUE(Generate(block).has_value());
  const std::string ca = SlurpFile(Certs("ca.crt"));
  const std::string caKey = SlurpFile(Certs("ca.key"));
  // 24 * 400 = 9600 hours ahead. The date has to lie past the end of both the instance certificate
  // and the CA: if the CA were still valid, only the instance files would be replaced and ca.crt
  // would stay the same.
  lang::FakeClock clock(lang::Now() + std::chrono::hours(24 * 400));
  internal::ResetTLSStateForTest();
  config::TLSConfig again;
  ASSERT_TRUE(Generate(again).has_value());
  EXPECT_NE(SlurpFile(Certs("ca.crt")), ca);
  EXPECT_NE(SlurpFile(Certs("ca.key")), caKey);
}

TEST_F(TLSCertsTest, OnlyOneOfCertAndKeyFailsAndGeneratesNothing) {
  config::TLSConfig block;
  ASSERT_TRUE(Generate(block).has_value());
  struct {
    const char* name;
    std::string cert, key;
  } cases[] = {{"cert only", Certs("instance.crt"), ""}, {"key only", "", Certs("instance.key")}};
  for (const auto& c : cases) {
    config::TLSConfig b;
    b.TLSCertFile = c.cert;
    b.TLSKeyFile = c.key;
    // Leaves RequireClientCerts out, so the failure can only come from loading the incomplete
    // pair.
    b.TLSInsecureSkipVerify = true;
    // The data directory is a path that does not exist yet. It must still be missing afterwards,
    // which shows that one file name is enough to keep the generation from starting.
    auto got = internal::GetServerTLSConfigAt(b, dir_.path() + "/other");
    EXPECT_FALSE(got.has_value()) << c.name;
    EXPECT_FALSE(util::FileExists(dir_.path() + "/other")) << c.name;
  }
}

// The failure arrives as a panic and not in the returned Result, hence PanicText. The third case
// sets the flag but has no name to include; the second has a name but does not set the flag.
TEST_F(TLSCertsTest, AutoIssueWithoutDomainsRaisesAndGeneratesNothing) {
  struct {
    const char* name;
    std::vector<std::string> domains;
    bool includeDefault;
    std::string defaultDomain;
  } cases[] = {
      {"no domains", {}, false, ""},
      {"default domain not asked for", {}, false, "ruvo.test"},
      {"default domain asked for but empty", {}, true, ""},
  };
  for (const auto& c : cases) {
    config::TLSConfig block;
    block.AutoIssue.Enabled = true;
    block.AutoIssue.Domains = c.domains;
    block.AutoIssue.IncludeDefaultDomain = c.includeDefault;
    block.DefaultDomain = c.defaultDomain;
    EXPECT_EQ(util::testing::PanicText([&] { (void)Generate(block); }), "please setup domain for auto issue")
        << c.name;
    // The automatic road must not fall back to the private CA when it fails.
    EXPECT_FALSE(util::FileExists(Certs("ca.crt"))) << c.name;
  }
}

// ---- handshakes against a served configuration

// Connects to the port, handshakes with the optional client certificate
// and GETs "/"; the status line, or "" when the handshake or read failed.
std::string Get(int port, const std::string& certPEM = {}, const std::string& keyPEM = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!certPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both can be freed right
    // below.
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that never answers makes the read fail after 20 seconds instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string status;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Under TLS 1.3 the client can finish its handshake before the server has refused a missing or
    // wrong certificate. The refusal then shows up in SSL_read, nothing is collected, and the
    // status stays "" just as after a failed handshake.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      char buf[4096];
      std::string got;
      // The request asks for "Connection: close", so the loop ends when the server closes the
      // connection.
      for (int n; (n = SSL_read(ssl, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
      status = got.substr(0, got.find("\r\n"));
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  // Refused handshakes leave entries in this thread's error queue, which could otherwise be taken
  // for errors of the next connection.
  ERR_clear_error();
  return status;
}

// Serves one configuration on a loopback port for as long as the object lives. The handler answers
// 200 only if the request carries TLS details, so a 200 also shows that the server passes them on.
class ServedTLS {
 public:
  explicit ServedTLS(std::shared_ptr<httpserver::TLSConfig> tls) {
    // Port 0 lets the system pick a free one, so tests do not collide.
    auto ln = httpserver::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    // Read before the listener is moved into the thread.
    port_ = ln->Port();
    server_.TLS = std::move(tls);
    server_.Handler = [](httpserver::ResponseWriter& w, httpserver::Request& r) {
      w.WriteHeader(r.TLS ? 200 : 500);
    };
    // Started last, when TLS and the handler are set, because the thread uses `server_` at once.
    // The lambda is mutable so that it can move the listener out of its capture.
    thread_ = std::thread([this, l = std::move(*ln)]() mutable { server_.Serve(std::move(l)); });
  }
  ~ServedTLS() {
    // Close has to come before the join: it makes Serve return, and without it the join would wait
    // forever.
    server_.Close();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httpserver::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TLSCertsTest, ClientsNeedACertificateOfTheHeldCA) {
  config::TLSConfig block;
  auto tls = Generate(block);
  ASSERT_TRUE(tls.has_value());
  auto ca = cert::ParseCertificatePEM(SlurpFile(Certs("ca.crt")));
  auto caKey = cert::ParsePrivateKeyPEM(SlurpFile(Certs("ca.key")));
  ASSERT_TRUE(ca && caKey);
  // Only its key is used. The same key is certified by both CAs, so the issuer is what decides
  // between acceptance and refusal.
  cert::RootCert client = cert::GetRootCert();
  const std::string clientPEM =
      Issue(*ca, *caKey, client.key, cert::ExtKeyUsage::ClientAuth, lang::Now() + std::chrono::hours(24));

  // Another CA whose file a later block names: the held text still decides.
  cert::RootCert other = cert::GetRootCert();
  const std::string otherFile = dir_.path() + "/other-ca.crt";
  PutFile(otherFile, other.pem);
  const std::string otherClientPEM =
      Issue(other.cert, other.key, client.key, cert::ExtKeyUsage::ClientAuth, lang::Now() + std::chrono::hours(24));
  // Names the other CA file on purpose, together with the first block's key pair. As CA text is
  // already kept, the file is not read and the second server admits the same clients as the first.
  config::TLSConfig second;
  second.TLSCertFile = block.TLSCertFile;
  second.TLSKeyFile = block.TLSKeyFile;
  second.TLSCACertFile = otherFile;
  auto tls2 = Generate(second);
  ASSERT_TRUE(tls2.has_value());

  // Three attempts on each server: no certificate and one from the other CA are refused, one from
  // the kept CA gets through. ServedTLS ends with each round, so the servers do not overlap.
  for (auto* cfg : {&*tls, &*tls2}) {
    ServedTLS served(*cfg);
    EXPECT_EQ(Get(served.port()), "");
    EXPECT_EQ(Get(served.port(), clientPEM, client.key.PEM()), "HTTP/1.1 200 OK");
    EXPECT_EQ(Get(served.port(), otherClientPEM, client.key.PEM()), "");
  }

  config::TLSConfig open;
  open.TLSCertFile = block.TLSCertFile;
  open.TLSKeyFile = block.TLSKeyFile;
  // With this flag RequireClientCerts is not called, so a client without a certificate is served.
  open.TLSInsecureSkipVerify = true;
  auto tls3 = Generate(open);
  ASSERT_TRUE(tls3.has_value());
  ServedTLS served(*tls3);
  EXPECT_EQ(Get(served.port()), "HTTP/1.1 200 OK");
}

// ---- client configurations

std::string Bundle(const cert::RootCert& root, const char* password) {
  const std::string keyPEM = root.key.PEM();
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO* cb = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  PKCS12* p12 = PKCS12_create(password, "client", k, x, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return out;
}

TEST_F(TLSCertsTest, ClientConfigurations) {
  cert::RootCert ca = cert::GetRootCert();
  const std::string caFile = dir_.path() + "/ca.pem";
  PutFile(caFile, ca.pem);
  cert::RootCert client = cert::GetRootCert();
  const std::string upper = dir_.path() + "/client.P12";
  const std::string lower = dir_.path() + "/client.p12";
  // Not a bundle, so the case that names "client.P12" can succeed only by finding "client.p12"
  // beside it.
  PutFile(upper, "not a bundle");
  PutFile(lower, Bundle(client, "secret"));

  {
    config::TLSConfig none;
    auto cfg = GetClientTLSConfig(none);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->UseSystemRoots);
    EXPECT_EQ(cfg->ServerName, "");
    EXPECT_FALSE(cfg->InsecureSkipVerify);
  }
  {
    config::TLSConfig b;
    b.TLSCACertFile = caFile;
    b.DefaultDomain = "api.example";
    b.SkipDomainVerify = true;
    auto cfg = GetClientTLSConfig(b);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->UseSystemRoots);
    EXPECT_EQ(cfg->RootCAsPEM, ca.pem);
    EXPECT_EQ(cfg->ServerName, "api.example");
    EXPECT_TRUE(cfg->SkipHostnameVerify);
  }
  {
    config::TLSConfig b;
    b.TLSCertFile = upper;
    b.TLSCertPassword = config::SecretString("secret");
    auto cfg = GetClientTLSConfig(b);
    ASSERT_TRUE(cfg.has_value());
    // The block now names the file that was really loaded.
    EXPECT_EQ(b.TLSCertFile, lower);
    EXPECT_EQ(cfg->CertPEM, client.pem);
    // The bundle's own certificate also becomes a trusted root.
    EXPECT_NE(cfg->RootCAsPEM.find(client.pem), std::string::npos);
  }
  {
    config::TLSConfig b;
    b.TLSCertFile = lower;
    b.TLSCertPassword = config::SecretString("wrong");
    auto cfg = GetClientTLSConfig(b);
    ASSERT_FALSE(cfg.has_value());
    // rfind with position 0 looks at the start only, so this checks the prefix and leaves the rest
    // of the message open.
    EXPECT_EQ(cfg.error().Error().rfind("parse p12 cert: ", 0), 0u) << cfg.error().Error();
    // SimpleGetTLSConfig hides the failure, and what it returns instead must still verify the
    // server against the system's roots.
    EXPECT_FALSE(SimpleGetTLSConfig(&b).InsecureSkipVerify);
    EXPECT_TRUE(SimpleGetTLSConfig(&b).UseSystemRoots);
  }
  {
    config::TLSConfig b;
    // Tolerating duplicate extensions must not switch verification off; only the separate flag set
    // below does that.
    b.TLSBypassMalformedCert = true;
    EXPECT_FALSE(SimpleGetTLSConfig(&b).InsecureSkipVerify);
    EXPECT_TRUE(SimpleGetTLSConfig(&b).TolerateDuplicateExtensions);
    b.TLSInsecureSkipVerify = true;
    EXPECT_TRUE(SimpleGetTLSConfig(&b).InsecureSkipVerify);
  }
}

TEST(CertInfoText, PrintsTheSummaryLines) {
  cert::RootCert root = cert::GetRootCert();
  auto server = cert::GenerateServerCert(root.cert, root.key, root.pem, {"node.example"});
  ASSERT_TRUE(server.has_value());
  auto c = cert::ParseCertificatePEM(server->cert_pem);
  ASSERT_TRUE(c.has_value());
  const std::string text = CertInfoText(*c, "/etc/node.crt");
  std::vector<std::string> lines;
  // Collects only text that ends in "\n"; a last line without one would be missing from the count
  // of 12.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 12u) << text;
  const std::string org = "O=" + std::string(cert::kOrganization);
  EXPECT_EQ(lines[0], "-----[ TLS Certificate Loaded ]-----");
  EXPECT_EQ(lines[1], "Source File:    /etc/node.crt");
  // Subject and issuer are expected to read the same: both carry just the organization.
  EXPECT_EQ(lines[2], "Subject:        " + org);
  EXPECT_EQ(lines[3], "Issuer:         " + org);
  EXPECT_TRUE(lines[4].starts_with("Serial Number:  ")) << lines[4];
  // The label takes up 16 characters, so the search starts at the number and finds nothing if the
  // rest is decimal digits.
  EXPECT_EQ(lines[4].find_first_not_of("0123456789", 16), std::string::npos) << lines[4];
  // Dates change with each run, so only the century and the UTC mark are fixed.
  EXPECT_TRUE(lines[5].starts_with("Valid From:     20") && lines[5].ends_with("Z")) << lines[5];
  EXPECT_TRUE(lines[6].starts_with("Valid To:       20") && lines[6].ends_with("Z")) << lines[6];
  EXPECT_EQ(lines[7], "DNS Names:      [node.example]");
  // No space before the bracket, because this label already fills the 16 columns.
  EXPECT_EQ(lines[8], "Email Addresses:[]");
  EXPECT_EQ(lines[9], "IP Addresses:   []");
  EXPECT_EQ(lines[10], "Signature Algo: SHA256-RSA");
  EXPECT_EQ(lines[11], std::string(36, '-'));
}

}  // namespace
}  // namespace framework::core::api
