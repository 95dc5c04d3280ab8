/*
 * Runs a real server with TLS on loopback and checks what a client sees: plain HTTP, a negotiated
 * protocol handler, and the errors for bad certificates. The suite makes its certificates once
 * with the openssl command, and the tests share them through static members. Each test starts a
 * tlsServer on its own thread, connects with dial, which completes the handshake, and then talks
 * over that connection.
 */
#include "framework/lib/briskhttp/server_tls.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/util/testing/require_peer.h"
#include "framework/lib/briskhttp/server.h"
#include "framework/lib/briskhttp/server_test_peer.h"
#include "framework/lib/briskhttp/tls_conn.h"

namespace framework::lib::briskhttp {
namespace {

namespace fs = std::filesystem;
using testpeer::runningServer;

// A CA and a certificate for "localhost" signed by it, made for the suite.
class ServerTLS : public ::testing::Test {
 protected:
  // Leaves ready_ false when the openssl program is missing or a command fails, which SetUp then
  // checks before each test.
  static void SetUpTestSuite() {
    if (access("/usr/bin/openssl", X_OK) != 0) return;
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("briskhttp_srv_tls_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string q = " >/dev/null 2>&1";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The localhost entry matches the ServerName that dial uses.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The commands are joined with &&, so the first failure stops the rest and gives a nonzero
    // status. The order matters: the last step signs srv.csr with the CA key made by the first.
    const std::string cmd = "cd " + d +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ruvo-srv-test-ca "
                            "-keyout ca.key -out ca.pem" + q +
                            " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr" +
                            q +
                            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                            "-extfile ext.cnf -out srv.pem" + q;
    ready_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    RUVO_REQUIRE_PEER(ready_) << "openssl not available";
  }
  static std::string file(const char* name) { return (dir_ / name).string(); }
  static std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A TLS client connection offering the protocols, handshake done.
  static std::unique_ptr<TLSConn> dial(const std::string& addr, std::vector<std::string> protos) {
    auto tcp = DialTCP(addr, lang::Duration::Seconds(5));
    if (!tcp) return nullptr;
    TLSConfig cfg;
    cfg.ServerName = "localhost";
    // The suite's own CA is the trust root, since it signed the server certificate.
    cfg.RootCAsFile = file("ca.pem");
    cfg.NextProtos = std::move(protos);
    auto tls = TLSClient(std::move(*tcp), cfg);
    // A returned error counts as true, so this branch is the failed handshake; ten seconds bound
    // the wait.
    if (tlsClientHandshake(*tls, std::chrono::system_clock::now() + std::chrono::seconds(10))) return nullptr;
    return tls;
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
};

// Serves TLS on a loopback listener (from files or PEM bytes).
struct tlsServer : runningServer {
  bool startTLS(bool embed, const std::string& cert, const std::string& key) {
    // Port 0 lets the system choose a free port, and the real address is then read from the
    // listener.
    auto l = Listen("tcp4", "127.0.0.1:0");
    if (!l) return false;
    ln = std::move(*l);
    addr = ln->Addr()->address;
    // cert and key are captured by value because startTLS returns while the thread may still need
    // them. addr is set before the thread starts, so the caller can dial as soon as this returns.
    t = std::jthread([this, embed, cert, key] {
      serveErr = embed ? s.ServeTLSEmbed(*ln, cert, key) : s.ServeTLS(*ln, cert, key);
    });
    return true;
  }
};

// Each row gets a fresh server. The start of the expected text selects the check: "x-echo" rows
// read raw bytes from the protocol handler, the others send an HTTP request.
TEST_F(ServerTLS, ServesHTTPAndNegotiatedProtocols) {
  struct {
    const char* name;
    bool embed;
    bool perIP;
    std::vector<std::string> offer;
    std::string want;
  } rows[] = {
      {"http/1.1 from files", false, false, {"http/1.1"}, "tls=1"},
      {"no protocol offered, PEM bytes", true, false, {}, "tls=1"},
      {"negotiated handler", false, false, {"x-echo", "http/1.1"}, "x-echo says hi"},
      {"negotiated through the per-address wrapper", false, true, {"x-echo"}, "x-echo says hi"},
  };
  for (const auto& row : rows) {
    tlsServer ts;
    ts.s.Handler = [](RequestCtx* ctx) { ctx->SuccessString("text/plain", ctx->IsTLS() ? "tls=1" : "tls=0"); };
    ts.s.NextProto("x-echo", [](const ConnPtr& c) {
      c->Write("x-echo says hi");
      return lang::error();
    });
    // Each row opens a single connection, so the limit of 4 is never reached; it is set to bring
    // in the per-address wrapper.
    if (row.perIP) ts.s.MaxConnsPerIP = 4;
    if (row.embed) {
      ASSERT_TRUE(ts.startTLS(true, read("srv.pem"), read("srv.key"))) << row.name;
    } else {
      ASSERT_TRUE(ts.startTLS(false, file("srv.pem"), file("srv.key"))) << row.name;
    }
    auto conn = dial(ts.addr, row.offer);
    ASSERT_NE(conn, nullptr) << row.name;
    if (row.want.starts_with("x-echo")) {
      EXPECT_EQ(conn->NegotiatedProtocol(), "x-echo") << row.name;
      BufferedReader br(conn.get());
      std::string got;
      char buf[64];
      for (;;) {
        IOResult r = br.Read(std::span<char>(buf, sizeof(buf)));
        // The bytes are added before the error is looked at, so data that arrives together with
        // the end of the stream is kept. The loop ends only on an error, so it depends on the
        // server ending the connection after the handler returns.
        got.append(buf, r.n);
        if (r.err) break;
      }
      EXPECT_EQ(got, row.want) << row.name;
    } else {
      conn->Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      BufferedReader br(conn.get());
      Response resp;
      // Read returns an error, so false means the response was parsed.
      ASSERT_FALSE(resp.Read(br)) << row.name;
      EXPECT_EQ(resp.Body(), row.want) << row.name;
    }
    conn->Close();
  }
}

TEST_F(ServerTLS, CertificateErrors) {
  Server s;
  // Neither text is PEM, and the certificate is parsed first, so the error names the certificate
  // input. The 9 and 7 in the message are the lengths of "not a pem" and "neither".
  lang::error err = s.AppendCertEmbed("not a pem", "neither");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "cannot load TLS key pair from the provided certData(9) and keyData(7): tls: failed to find any PEM data "
            "in certificate input");
  EXPECT_EQ(s.AppendCertEmbed("", ""), errNoCertOrKeyProvided());
  // A key of another certificate does not match.
  err = s.AppendCert(file("srv.pem"), file("ca.key"));
  ASSERT_TRUE(err);
  // ca.key is valid PEM and parses, so the failure comes from the comparison with the leaf
  // certificate.
  EXPECT_NE(err.Error().find("private key does not match public key"), std::string::npos) << err.Error();
  // Appended earlier, used by a later ServeTLS with empty names.
  ASSERT_FALSE(s.AppendCert(file("srv.pem"), file("srv.key")));
  // This is a separate Server from s, so the pair has to be appended to it as well.
  tlsServer ts;
  ASSERT_FALSE(ts.s.AppendCert(file("srv.pem"), file("srv.key")));
  ts.s.Handler = [](RequestCtx* ctx) { ctx->SuccessString("text/plain", "ok"); };
  ASSERT_TRUE(ts.startTLS(false, "", ""));
  auto conn = dial(ts.addr, {});
  ASSERT_NE(conn, nullptr);
  conn->Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  BufferedReader br(conn.get());
  Response resp;
  ASSERT_FALSE(resp.Read(br));
  EXPECT_EQ(resp.Body(), "ok");
  conn->Close();
}

}  // namespace
}  // namespace framework::lib::briskhttp
