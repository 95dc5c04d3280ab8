#include "framework/lib/bolt/driver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "framework/core/util/testing/child_process.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/bolt/uri.h"

namespace framework::lib::bolt {
namespace {

namespace testing = framework::core::util::testing;

const char* kPeopleRows = R"("rows": [
  {"n": {"$node": {"id": 1, "element_id": "4:x:1", "labels": ["Person"], "properties": {"name": "Ann"}}}, "age": 31},
  {"n": {"$node": {"id": 2, "element_id": "4:x:2", "labels": [], "properties": {}}}, "age": 42},
  {"n": null, "age": {"$datetime": "2024-03-01T10:00:00+02:00"}}
])";

// A stand-in server over a fixture written for the test.
class BoltPeer {
 public:
  explicit BoltPeer(const std::string& fixture)
      : dir_("bolt_peer"), data_(dir_.Path("data.json")), log_(dir_.Path("log.jsonl")) {
    testing::WriteFile(data_, fixture);
    peer_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/bolt/bolt.py", "--port", "0", "--data", data_,
        "--log", log_});
  }
  int port() const { return peer_->port(); }
  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port()); }
  std::string Log() const { return testing::ReadFile(log_); }

 private:
  testing::TempDir dir_;
  std::string data_, log_;
  std::unique_ptr<testing::ChildProcess> peer_;
};

std::vector<Record> All(Result& r) {
  std::vector<Record> out;
  Record rec;
  while (r.Next(lang::Background(), &rec)) out.push_back(rec);
  return out;
}

TEST(DriverTest, RunsAQueryAndPullsItsRecordsInBatches) {
  BoltPeer peer(std::string("{") + kPeopleRows + R"(, "auth": {"scheme": "basic", "principal": "neo4j", "credentials": "pw"}})");
  ASSERT_GT(peer.port(), 0);
  auto driver = NewDriver(peer.uri(), BasicAuth("neo4j", "pw", ""));
  ASSERT_TRUE(driver);
  ASSERT_FALSE((*driver)->VerifyConnectivity(lang::Background()));
  EXPECT_EQ((*driver)->ProtocolVersion(), (std::pair<int, int>{5, 4}));
  auto session = (*driver)->NewSession({.Database = "graph", .FetchSize = 2});
  auto result = session->Run(lang::Background(), "MATCH (n) RETURN n, n.age AS age", Map{{"kind", Value("x")}});
  ASSERT_TRUE(result) << result.error().Error();
  EXPECT_EQ((*result)->Keys(), (std::vector<std::string>{"n", "age"}));
  auto records = All(**result);
  ASSERT_FALSE((*result)->Err()) << (*result)->Err().Error();
  ASSERT_EQ(records.size(), 3u);
  const Node* ann = records[0].Values[0].As<Node>();
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->ElementId, "4:x:1");
  EXPECT_EQ(ann->Labels, std::vector<std::string>{"Person"});
  EXPECT_TRUE(records[2].Values[0].IsNull());
  const DateTime* at = records[2].Values[1].As<DateTime>();
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->Seconds, 1709280000);
  EXPECT_EQ(at->TzOffsetSeconds, 7200);
  // The session goes on on the same connection.
  auto again = session->Run(lang::Background(), "RETURN 1", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(All(**again).size(), 3u);
  EXPECT_FALSE(session->Close());
  EXPECT_FALSE((*driver)->Close());
  const std::string log = peer.Log();
  EXPECT_NE(log.find(R"("credentials_ok": true)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("begin": {"db": "graph", "mode": "r"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("parameters": {"kind": "x"})"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw"), std::string::npos) << "the stand-in never logs credentials";
}

TEST(DriverTest, OlderServersAreSpokenToInTheirVersion) {
  struct Case {
    const char* version;
    std::pair<int, int> want;
  } cases[] = {{"5.0", {5, 0}}, {"5.2", {5, 2}}, {"4.4", {4, 4}}};
  for (const Case& c : cases) {
    BoltPeer peer(std::string("{") + kPeopleRows + R"(, "version": ")" + c.version +
                  R"(", "auth": {"scheme": "bearer", "credentials": "tok"}})");
    ASSERT_GT(peer.port(), 0);
    auto driver = NewDriver(peer.uri(), BearerAuth("tok"));
    ASSERT_TRUE(driver);
    ASSERT_FALSE((*driver)->VerifyConnectivity(lang::Background())) << c.version;
    EXPECT_EQ((*driver)->ProtocolVersion(), c.want) << c.version;
    auto session = (*driver)->NewSession({});
    auto result = session->Run(lang::Background(), "RETURN 1", {});
    ASSERT_TRUE(result) << c.version;
    EXPECT_EQ(All(**result).size(), 3u) << c.version;
  }
}

TEST(DriverTest, ARefusedLoginNamesTheServersCodeAndNoSecret) {
  BoltPeer peer(std::string("{") + kPeopleRows + R"(, "auth": {"scheme": "basic", "principal": "neo4j", "credentials": "right"}})");
  ASSERT_GT(peer.port(), 0);
  auto driver = NewDriver(peer.uri(), BasicAuth("neo4j", "wrong-secret", ""));
  ASSERT_TRUE(driver);
  lang::error err = (*driver)->VerifyConnectivity(lang::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Neo.ClientError.Security.Unauthorized"), std::string::npos) << err.Error();
  EXPECT_EQ(err.Error().find("wrong-secret"), std::string::npos);
}

TEST(DriverTest, AFailedQueryResetsTheConnectionForTheNext) {
  BoltPeer peer(std::string("{") + kPeopleRows +
                R"(, "faults": [{"kind": "failure", "on": "RUN", "nth": 1, "code": "Neo.ClientError.Statement.SyntaxError", "message": "bad"},
                                {"kind": "failure", "on": "PULL", "nth": 2, "code": "Neo.TransientError.General.Busy", "message": "later"}]})");
  ASSERT_GT(peer.port(), 0);
  auto driver = NewDriver(peer.uri(), NoAuth());
  ASSERT_TRUE(driver);
  auto session = (*driver)->NewSession({.Database = "", .FetchSize = 1});
  auto failed = session->Run(lang::Background(), "RETURN", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "Neo4jError: Neo.ClientError.Statement.SyntaxError (bad)");
  auto result = session->Run(lang::Background(), "RETURN 1", {});
  ASSERT_TRUE(result) << result.error().Error();
  EXPECT_EQ(All(**result).size(), 1u) << "the second batch failed";
  ASSERT_TRUE((*result)->Err());
  EXPECT_NE((*result)->Err().Error().find("Busy"), std::string::npos);
  auto third = session->Run(lang::Background(), "RETURN 1", {});
  ASSERT_TRUE(third) << third.error().Error();
  EXPECT_EQ(All(**third).size(), 3u);
}

TEST(DriverTest, AHostileOrSilentServerFailsTheCall) {
  struct Case {
    const char* name;
    const char* fault;
    const char* want;
  } cases[] = {
      {"stalls", R"({"kind": "stall", "on": "PULL"})", "context deadline exceeded"},
      {"closes", R"({"kind": "close", "on": "PULL"})", "bolt: read: "},
      {"sends garbage", R"({"kind": "garbage", "on": "PULL"})", "packstream: "},
  };
  for (const Case& c : cases) {
    BoltPeer peer(std::string("{") + kPeopleRows + R"(, "faults": [)" + c.fault + "]}");
    ASSERT_GT(peer.port(), 0) << c.name;
    DriverOptions options;
    options.RequestTimeout = lang::Duration::Seconds(2);
    auto driver = NewDriver(peer.uri(), NoAuth(), options);
    ASSERT_TRUE(driver);
    auto session = (*driver)->NewSession({});
    auto result = session->Run(lang::Background(), "RETURN 1", {});
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(All(**result).empty()) << c.name;
    ASSERT_TRUE((*result)->Err()) << c.name;
    EXPECT_NE((*result)->Err().Error().find(c.want), std::string::npos) << c.name << ": " << (*result)->Err().Error();
  }
}

TEST(DriverTest, ACancelledContextEndsAWaitingCall) {
  BoltPeer peer(std::string("{") + kPeopleRows + R"(, "faults": [{"kind": "stall", "on": "RUN"}]})");
  ASSERT_GT(peer.port(), 0);
  auto driver = NewDriver(peer.uri(), NoAuth());
  ASSERT_TRUE(driver);
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto session = (*driver)->NewSession({});
  auto result = session->Run(ctx, "RETURN 1", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Error(), "context canceled");
}

TEST(DriverTest, AServerThatIsNoBoltServerIsRefused) {
  // Answers the handshake with an HTTP status line.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::jthread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[20];
    (void)!::read(c, buf, sizeof buf);
    (void)!::write(c, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
    ::close(c);
  });
  auto driver = NewDriver("bolt://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), NoAuth());
  ASSERT_TRUE(driver);
  lang::error err = (*driver)->VerifyConnectivity(lang::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("not a Bolt port"), std::string::npos) << err.Error();
  server.join();
  ::close(fd);
}

// A self-signed certificate for `name` in `dir` (cert.pem, key.pem).
bool MakeCertificate(const testing::TempDir& dir, const std::string& name) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                          " -addext subjectAltName=DNS:" + name + " -keyout " + dir.Path("key.pem") + " -out " +
                          dir.Path("cert.pem") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(DriverTest, TLSChecksTheCertificateAndItsName) {
  struct Case {
    const char* name;
    const char* certName;
    bool trust;
    bool ok;
  } cases[] = {
      {"trusted certificate for the name", "localhost", true, true},
      {"certificate for another name", "other.example", true, false},
      {"certificate the system does not trust", "localhost", false, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("bolt_tls");
    ASSERT_TRUE(MakeCertificate(dir, c.certName)) << "openssl cannot make a certificate";
    testing::WriteFile(dir.Path("data.json"), std::string("{") + kPeopleRows + "}");
    testing::ChildProcess peer({"python3", std::string(RUVO_SOURCE_DIR) + "/tests/peers/bolt/bolt.py", "--port", "0",
                                "--data", dir.Path("data.json"), "--tls-cert", dir.Path("cert.pem"), "--tls-key",
                                dir.Path("key.pem")});
    ASSERT_GT(peer.port(), 0) << c.name;
    DriverOptions options;
    if (c.trust) options.TrustedCertificates = dir.Path("cert.pem");
    auto driver = NewDriver("neo4j+s://localhost:" + std::to_string(peer.port()), NoAuth(), options);
    ASSERT_TRUE(driver);
    lang::error err = (*driver)->VerifyConnectivity(lang::Background());
    if (c.ok) {
      ASSERT_FALSE(err) << c.name << ": " << err.Error();
      auto session = (*driver)->NewSession({});
      auto result = session->Run(lang::Background(), "RETURN 1", {});
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(All(**result).size(), 3u) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Error().find("TLS handshake"), std::string::npos) << c.name << ": " << err.Error();
    }
  }
}

TEST(DriverTest, AddressesAreCheckedAndPasswordsRedacted) {
  struct Case {
    const char* uri;
    const char* host;
    const char* port;
    bool tls;
    const char* error;
  } cases[] = {
      {"bolt://db:7000", "db", "7000", false, nullptr},
      {"neo4j://db", "db", "7687", false, nullptr},
      {"NEO4J+S://u:p@db.example/", "db.example", "7687", true, nullptr},
      {"bolt+s://[::1]:7688?x=1", "::1", "7688", true, nullptr},
      {"http://db", "", "", false, "bolt: unsupported URI scheme \"http\""},
      {"bolt+ssc://db", "", "", false, "bolt: unsupported URI scheme \"bolt+ssc\""},
      {"db:7687", "", "", false, "bolt: invalid URI \"db:7687\""},
      {"bolt://db:0", "", "", false, "bolt: invalid URI \"bolt://db:0\""},
      {"bolt://db:99999", "", "", false, "bolt: invalid URI \"bolt://db:99999\""},
      {"bolt://u:secret@:1", "", "", false, "bolt: invalid URI \"bolt://u:xxxxx@:1\""},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.uri);
    if (c.error != nullptr) {
      ASSERT_FALSE(a) << c.uri;
      EXPECT_EQ(a.error().Error(), c.error) << c.uri;
      continue;
    }
    ASSERT_TRUE(a) << c.uri << ": " << a.error().Error();
    EXPECT_EQ(a->Host, c.host) << c.uri;
    EXPECT_EQ(a->Port, c.port) << c.uri;
    EXPECT_EQ(a->TLS, c.tls) << c.uri;
  }
  EXPECT_EQ(RedactURI("neo4j://neo4j:s3cret@db:7687/x"), "neo4j://neo4j:xxxxx@db:7687/x");
  EXPECT_EQ(RedactURI("neo4j://neo4j@db"), "neo4j://neo4j@db");
}

}  // namespace
}  // namespace framework::lib::bolt
