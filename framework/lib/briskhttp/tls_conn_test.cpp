/*
 * Tests the TLS client against a real nginx and against a listener that never answers. The suite
 * makes its own CA and server certificate, starts nginx once and shares it between the tests; if
 * any step fails, up_ stays false and SetUp deals with the absent peer. The tests cover which
 * certificates and names are accepted, reuse of a connection by HostClient, and the time-out of a
 * stalled handshake.
 */
#include "framework/lib/briskhttp/tls_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/free_port.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/dialer.h"
#include "framework/lib/briskhttp/host_client.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;
namespace util = ::framework::core::util;
namespace fs = std::filesystem;

// Gives 0 when the whole shell command succeeded. Each call has its own shell, so a "cd" lasts for
// that command only.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// nginx serving TLS on a free loopback port with a certificate for
// "localhost" signed by a CA made for the test.
class NginxTLS : public ::testing::Test {
 protected:
  // Each early return leaves up_ false, which is how a failed step reaches SetUp. The order
  // matters: the CA must exist before it signs the server certificate, and both before nginx
  // starts.
  static void SetUpTestSuite() {
    if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0) return;
    // The process id keeps test binaries that run at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("briskhttp_tls_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "logs");
    const std::string d = dir_.string();
    const std::string q = " >/dev/null 2>&1";
    if (run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ruvo-test-ca "
            "-keyout ca.key -out ca.pem" + q) != 0) return;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it below. The names listed here are the ones a client can verify.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (run("cd " + d + " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr" + q +
            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out srv.pem" + q) != 0) return;
    port_ = util::testing::FreePort();
    // With "daemon off" and "master_process off" nginx stays a single foreground process, so the
    // child started below is the server itself. All its paths lie in the test directory, which
    // avoids system directories that an ordinary user may not write to.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d << "/logs/error.log;\n"
        << "events {}\nhttp { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d
        << "; fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
        << " server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate " << d << "/srv.pem; "
        << "ssl_certificate_key " << d << "/srv.key; location / { return 200 \"hello tls\"; } } }\n";
    nginx_ = std::make_unique<util::testing::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, false);
    if (nginx_->pid() <= 0) return;
    // Waits for nginx to accept connections: up to 100 tries with 50 ms between them, about 5 s of
    // sleeping. It gives up early if the process has ended, for example over a bad configuration.
    for (int i = 0; i < 100 && !nginx_->Exited(); ++i) {
      if (DialTCP(Addr(), lang::Duration::Seconds(1))) {
        up_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Lets go of the server before deleting the directory it uses. The error_code form of remove_all
  // does not throw on a failed delete.
  static void TearDownTestSuite() {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(up_) << "nginx or openssl not available";
  }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(port_); }
  static std::string CA() { return (dir_ / "ca.pem").string(); }

  // Static because SetUpTestSuite runs once, without a fixture object, while each test gets an
  // object of its own.
  static inline fs::path dir_;
  static inline int port_ = 0;
  static inline std::unique_ptr<util::testing::ChildProcess> nginx_;
  static inline bool up_ = false;
};

TEST_F(NginxTLS, HandshakeVerifiesChainAndName) {
  struct {
    const char* name;
    TLSConfig cfg;
    // Only the start is compared, since the rest of a verification message is OpenSSL's reason
    // text.
    std::string wantErrPrefix;  // "" = success
  } rows[] = {
      {"trusted CA, right name", {"localhost", false, CA(), "", {}}, ""},
      {"system roots only", {"localhost", false, "", "", {}}, "tls: failed to verify certificate"},
      {"wrong name", {"example.org", false, CA(), "", {}}, "tls: failed to verify certificate"},
      {"no name and verification on", {"", false, CA(), "", {}}, "tls: either ServerName or InsecureSkipVerify"},
      {"verification off", {"", true, "", "", {}}, ""},
  };
  // Each row dials anew, because TLSClient takes the connection over and a failed handshake closes
  // it. The wrong-name row trusts the right CA, so only the name check can refuse it; the
  // system-roots row has the right name, so only the chain can.
  for (const auto& row : rows) {
    auto tcp = DialTimeout(Addr(), lang::Duration::Seconds(2));
    ASSERT_TRUE(tcp) << row.name;
    auto tls = TLSClient(std::move(*tcp), row.cfg);
    lang::error err = tlsClientHandshake(*tls, std::chrono::system_clock::now() + 5s);
    if (row.wantErrPrefix.empty()) {
      ASSERT_FALSE(err) << row.name << ": " << err.Error();
      // "Connection: close" makes the server end the connection after the response, and that is
      // what ends the read loop below.
      ASSERT_FALSE(tls->Write("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").err) << row.name;
      std::string got;
      char buf[1024];
      for (;;) {
        IOResult r = tls->Read(std::span<char>(buf, sizeof(buf)));
        // Appends before looking at the error, so bytes that arrive together with it are kept.
        got.append(buf, r.n);
        if (r.err) break;
      }
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << row.name << got;
      EXPECT_NE(got.find("hello tls"), std::string::npos) << row.name;
    } else {
      ASSERT_TRUE(err) << row.name;
      EXPECT_EQ(err.Error().rfind(row.wantErrPrefix, 0), 0u) << row.name << ": " << err.Error();
    }
  }
}

TEST_F(NginxTLS, HostClientOverTLSReusesTheConnection) {
  HostClient hc;
  // Uses "localhost" and not the loopback address because the server name is taken from here.
  hc.Addr = "localhost:" + std::to_string(port_);
  hc.IsTLS = true;
  hc.WriteTimeout = lang::Duration::Seconds(5);  // handshake while dialling
  auto cfg = std::make_shared<TLSConfig>();
  cfg->RootCAsFile = CA();
  hc.TLSConfig = cfg;  // no server name: taken from the address
  Request req;
  Response resp;
  for (int i = 0; i < 20; ++i) {
    req.Reset();
    req.SetRequestURI("https://" + hc.Addr + "/");
    lang::error err = hc.DoTimeout(req, resp, lang::Duration::Seconds(5));
    ASSERT_FALSE(err) << i << ": " << err.Error();
    EXPECT_EQ(resp.StatusCode(), 200);
    EXPECT_EQ(resp.Body(), "hello tls");
  }
  // Twenty requests over a single connection show that it was kept and reused, not dialled again
  // each time.
  EXPECT_EQ(hc.ConnsCount(), 1);

  // This client has no TLSConfig and so does not know the test CA. It must fail on verification
  // and leave no connection counted as open.
  HostClient untrusted;
  untrusted.Addr = hc.Addr;
  untrusted.IsTLS = true;
  untrusted.WriteTimeout = lang::Duration::Seconds(5);
  req.Reset();
  req.SetRequestURI("https://" + hc.Addr + "/");
  lang::error err = untrusted.DoTimeout(req, resp, lang::Duration::Seconds(5));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("tls: failed to verify certificate", 0), 0u) << err.Error();
  EXPECT_EQ(untrusted.ConnsCount(), 0);
}

// The kernel completes the TCP connection from the listen queue although nobody calls accept.
// Dialling therefore succeeds, and only the TLS handshake is left waiting.
TEST(TLSHandshake, DeadlineAgainstSilentPeer) {
  // A listener that never answers: the handshake waits for the server hello.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one; getsockname reads it back for the dial.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  auto tcp = DialTimeout("127.0.0.1:" + std::to_string(ntohs(in.sin_port)), lang::Duration::Seconds(2));
  ASSERT_TRUE(tcp);
  auto tls = TLSClient(std::move(*tcp), TLSConfig{"localhost", false, "", "", {}});
  lang::error err = tlsClientHandshake(*tls, std::chrono::system_clock::now() + 150ms);
  ASSERT_TRUE(err);
  // Checks for the package's own error, because a plain time-out from the connection would also
  // pass the IsTimeout check below.
  EXPECT_EQ(err, ErrTLSHandshakeTimeout()) << err.Error();
  EXPECT_TRUE(lang::IsTimeout(err));
  // The connection was closed.
  EXPECT_TRUE(tls->Write("x").err);
  ::close(fd);
}

}  // namespace
}  // namespace framework::lib::briskhttp
