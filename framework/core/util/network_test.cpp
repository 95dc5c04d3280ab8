/*
 * Checks the address helpers on tables of texts and the socket helpers against real TCP listeners
 * on this machine. Listener opens a port and reports which one it got, and ClosedPort uses it to
 * find a number that refuses connections. The machine tests read whatever interfaces the host has,
 * so they branch or build their expected values from what was found. Aborts are checked as text
 * through PanicText. Two tests also measure elapsed time on the steady clock, so the run takes
 * several seconds.
 */
#include "framework/core/util/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::util {
namespace {

using framework::core::util::testing::PanicText;

using Clock = std::chrono::steady_clock;

// A TCP listener on a free port of `ip`, held open until destroyed.
class Listener {
 public:
  // A failed bind or listen leaves fd_ at -1 and port_ at 0, so ok() has to be checked before the
  // port is used.
  explicit Listener(const char* ip = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // Once the socket listens, the kernel completes handshakes from its backlog, so clients can
    // connect although nothing here calls accept.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // With port 0 the kernel picks the number during bind, so the real one is read back from the
    // socket.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd_ makes a second call harmless: the destructor after an explicit Close must not
  // close a descriptor number that has since been reused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // The number is copied into the return value before l is destroyed, so the listener is already
  // closed when the caller gets it.
  Listener l;
  return l.port();
}

TEST(NetworkTest, UnifyLocalAddress) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"localhost:9200", "127.0.0.1:9200"},
      {"[::1]:9200", "127.0.0.1:9200"},
      {"::1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"localhost:1,localhost:2", "127.0.0.1:1,127.0.0.1:2"},
      {"localhost:[::1]", "127.0.0.1:[::1]"},  // only the first form found
      {"10.0.0.1:9200", "10.0.0.1:9200"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(UnifyLocalAddress(row.in), row.want) << row.in;
}

TEST(NetworkTest, IsLocalAddress) {
  struct Row {
    const char* name;
    std::vector<std::string> addresses, prefixes;
    bool want;
  } rows[] = {
      {"bare localhost", {"localhost"}, {"localhost", "127.", ""}, false},
      {"bare ipv4 loopback", {"127.0.0.1"}, {"127."}, false},
      {"bare ipv6 loopback", {"::1"}, {":"}, false},
      {"wildcard", {"0.0.0.0"}, {"0."}, false},
      {"own address with port", {"192.168.3.7:9200"}, {"192.168.3.7"}, true},
      {"other address", {"192.168.3.70:9200"}, {"10.0.0.1"}, false},
      {"loopback with port is matched", {"localhost:9200"}, {"localhost"}, true},
      {"second address matches", {"localhost", "10.1.1.1:80"}, {"10.1."}, true},
      {"no prefixes", {"10.1.1.1:80"}, {}, false},
      {"no addresses", {}, {"10."}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsLocalAddress(row.addresses, row.prefixes), row.want) << row.name;
}

// A suffix counts only at a label boundary: "badexample.com" ends with "example.com" but not with
// ".example.com". The "[::1]:80" row needs the brackets removed along with the port.
TEST(NetworkTest, HasDomainSuffix) {
  struct Row {
    const char* address;
    std::vector<std::string> domains;
    bool want;
  } rows[] = {
      {"api.example.com:443", {"example.com"}, true},
      {"api.example.com", {"example.com"}, true},
      {"badexample.com:443", {"example.com"}, false},
      {"example.com", {"example.com"}, true},
      {"example.com:443", {"example.com"}, true},
      {"example.com:443", {"example.com:443"}, true},
      {"example.com:443", {"other.org", "com"}, true},
      {"example.com:443", {}, false},
      {"[::1]:80", {"::1"}, true},
      {"a.b.c:1", {"b"}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(HasDomainSuffix(row.address, row.domains), row.want) << row.address;
}

// "::" is the unspecified address, not loopback, and "localhost.example.com" shows that the whole
// host must match, not its beginning.
TEST(NetworkTest, IsLoopbackAddress) {
  struct Row {
    const char* address;
    bool want;
  } rows[] = {
      {"localhost", true},     {"localhost:9200", true}, {"LocalHost:1", true}, {"127.0.0.1", true},
      {"127.1.2.3:80", true},  {"::1", true},            {"[::1]:9200", true},  {"[::1]", true},
      {"0.0.0.0:80", false},   {"10.0.0.1:80", false},   {"128.0.0.1", false},  {"localhost.example.com", false},
      {"::", false},           {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsLoopbackAddress(row.address), row.want) << row.address;
}

TEST(NetworkTest, Ipv4MaskString) {
  const uint8_t mask[] = {255, 255, 255, 0};
  EXPECT_EQ(Ipv4MaskString(mask), "255.255.255.0");
  const uint8_t zero[] = {0, 0, 0, 0};
  EXPECT_EQ(Ipv4MaskString(zero), "0.0.0.0");
  // One length below four and one above it, so a check for short masks alone would not pass.
  const uint8_t three[] = {255, 255, 0};
  const uint8_t sixteen[16] = {};
  EXPECT_EQ(PanicText([&] { Ipv4MaskString(three); }), "ipv4Mask: len must be 4 bytes");
  EXPECT_EQ(PanicText([&] { Ipv4MaskString(sixteen); }), "ipv4Mask: len must be 4 bytes");
}

TEST(NetworkTest, MachineAddresses) {
  EXPECT_FALSE(GetHostName().empty());
  const std::vector<std::string> ips = GetLocalIPs();
  for (const std::string& ip : ips) EXPECT_FALSE(ip.starts_with("127.")) << ip;
  auto intranet = GetIntranetIP();
  auto device = GetPublishNetworkDeviceInfo("");
  // A host with only a loopback interface is a valid place to run this, and then both lookups must
  // fail.
  if (ips.empty()) {
    ASSERT_FALSE(intranet);
    EXPECT_EQ(intranet.error().Error(), "can't get intranet ip");
    ASSERT_FALSE(device);
  } else {
    ASSERT_TRUE(intranet);
    // The lookups walk the interfaces in the same order, so the first listed address is also the
    // intranet and the published one.
    EXPECT_EQ(*intranet, ips[0]);
    ASSERT_TRUE(device) << device.error().Error();
    EXPECT_EQ(device->IP, ips[0]);
    EXPECT_FALSE(device->Name.empty());
    in_addr mask;
    EXPECT_EQ(::inet_pton(AF_INET, device->Mask.c_str(), &mask), 1) << device->Mask;
    // A pattern naming the last address picks it.
    auto last = GetPublishNetworkDeviceInfo("^" + ips.back() + "$");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->IP, ips.back());
    // "(" is an unclosed group, and the expected text is the message RE2 gives for it.
    EXPECT_EQ(PanicText([] { GetPublishNetworkDeviceInfo("("); }), "missing ): (");
  }
  // No dotted address can match this pattern, so the error is expected on every host.
  auto none = GetPublishNetworkDeviceInfo("^no-such-address$");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Error(), "no publishable network device found");
}

// The expected host is empty when the machine has no own address, which makes the first row
// ":2900". The last row shows that only the part before the first colon is replaced and the rest
// is kept as it stands.
TEST(NetworkTest, GetSafetyInternalAddress) {
  auto intranet = GetIntranetIP();
  const std::string host = intranet ? *intranet : "";
  struct Row {
    const char* in;
    std::string want;
  } rows[] = {
      {"0.0.0.0:2900", host + ":2900"},
      {"127.0.0.1:2900", "127.0.0.1:2900"},
      {"0.0.0.0", "0.0.0.0"},
      {"[::]:2900", "[::]:2900"},
      {"0.0.0.0:2900:x", host + ":2900:x"},
  };
  for (const Row& row : rows) EXPECT_EQ(GetSafetyInternalAddress(row.in), row.want) << row.in;
}

TEST(NetworkTest, ListeningAndAvailablePorts) {
  Listener taken("0.0.0.0");
  ASSERT_TRUE(taken.ok());
  const int port = taken.port();
  EXPECT_FALSE(TestListenOnTCPPort("0.0.0.0", port));
  // A listener on the wildcard address also occupies the port on 127.0.0.1.
  EXPECT_FALSE(TestListenOnTCPPort("127.0.0.1", port));
  // The next two expectations need port + 1 to be free, which another process can prevent.
  if (!TestListenOnTCPPort("0.0.0.0", port + 1)) GTEST_SKIP() << "the next port is taken by someone else";
  EXPECT_EQ(GetAvailablePort("0.0.0.0", port), port + 1);
  EXPECT_EQ(AutoGetAddress("0.0.0.0:" + std::to_string(port)), "0.0.0.0:" + std::to_string(port + 1));
  EXPECT_EQ(AutoGetAddress("[::]:2900"), "[::]:2900");
  EXPECT_EQ(PanicText([] { AutoGetAddress("0.0.0.0"); }), "invalid address, eg ip:port, 0.0.0.0");
  // No client connected to this listener, so no lingering connection keeps the port busy once it
  // is closed.
  taken.Close();
  EXPECT_TRUE(TestListenOnTCPPort("", port));
}

TEST(NetworkTest, TestTCPAddressAndItsSpacing) {
  Listener open;
  ASSERT_TRUE(open.ok());
  const std::string address = "127.0.0.1:" + std::to_string(open.port());
  const auto start = Clock::now();
  EXPECT_TRUE(TestTCPAddress(address, lang::Duration::Seconds(2)));
  // Host and port join to the same text as address, so this call falls under the spacing started
  // by the one before.
  EXPECT_TRUE(TestTCPPort("127.0.0.1", open.port(), lang::Duration::Seconds(2)));
  // The second test of the same address within a second waits a second first.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

  // This is a different address text, so the spacing of the first one does not delay it.
  EXPECT_FALSE(TestTCPAddress("127.0.0.1:" + std::to_string(ClosedPort()), lang::Duration::Seconds(2)));
  EXPECT_FALSE(TestTCPAddress("no-port", lang::Duration::Seconds(1)));
}

TEST(NetworkTest, WaitServerUp) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const auto start = Clock::now();
  // A closed loopback port refuses at once, so the second is spent on repeated tries, not on one
  // hanging connect.
  lang::error err = WaitServerUp(closed, lang::Duration::Seconds(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "timeout");
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));

  // A server that comes up while we wait.
  const int port = ClosedPort();
  // The listener opens after about 300 ms, so the first tries are refused and a later one
  // connects. It then stays open for two seconds, many times the 100 ms between tries. The jthread
  // joins when destroyed, so the test ends only after the thread has finished.
  std::jthread later([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Listener l("127.0.0.1", port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  EXPECT_EQ(WaitServerUp("127.0.0.1:" + std::to_string(port), lang::Duration::Seconds(10)), nullptr);
}

}  // namespace
}  // namespace framework::core::util
