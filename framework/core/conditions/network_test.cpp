/*
 * Builds network conditions through the public constructor and checks them against small in-memory
 * value maps. Most cases run through one helper that puts a single address under "ip" and asks one
 * operand about it. The other tests cover how list items and several fields combine, and what
 * happens to values that are not text.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/core/conditions/conditions.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::conditions {
namespace {

namespace util = framework::core::util;

// Holds one value under "ip", the same field name InNetwork puts in the condition; the two must
// agree or every lookup would miss.
class AddressValues : public ValuesMap {
 public:
  explicit AddressValues(lang::Value ip) { m_.Put("ip", std::move(ip)); }
  lang::Result<lang::Value> GetValue(std::string_view key) override { return m_.GetValue(key); }

 private:
  util::MapStr m_;
};

// EXPECT_TRUE does not stop the function, so the return tests cond again before using it. A
// condition that fails to build gives false and also marks the test as failed, so it cannot pass
// for an expected mismatch.
bool InNetwork(const lang::Value& operand, const lang::Value& ip) {
  auto cond = NewNetworkCondition(lang::Map{{"ip", operand}});
  EXPECT_TRUE(cond) << (cond ? "" : cond.error().Error());
  AddressValues values(ip);
  return cond && (*cond)->Check(values);
}

TEST(NetworkCondition, NamedClassesAndNetworks) {
  struct Case {
    const char* network;
    const char* ip;
    bool want;
  } cases[] = {
      {"loopback", "127.0.0.1", true},
      {"loopback", "127.255.0.9", true},
      {"loopback", "::1", true},
      {"loopback", "128.0.0.1", false},
      {"global_unicast", "8.8.8.8", true},
      {"global_unicast", "10.1.2.3", true},  // private ranges included
      {"global_unicast", "255.255.255.255", false},
      {"global_unicast", "0.0.0.0", false},
      {"global_unicast", "224.0.0.1", false},
      {"global_unicast", "169.254.1.1", false},
      {"global_unicast", "2001:db8::1", true},
      {"global_unicast", "fe80::1", false},
      {"unicast", "8.8.8.8", true},
      {"unicast", "::1", false},
      {"link_local_unicast", "169.254.10.1", true},
      {"link_local_unicast", "fe80::1", true},
      {"link_local_unicast", "febf::1", true},
      {"link_local_unicast", "fec0::1", false},
      {"interface_local_multicast", "ff01::1", true},
      {"interface_local_multicast", "ff11::1", true},
      {"interface_local_multicast", "ff02::1", false},
      {"interface_local_multicast", "224.0.0.1", false},
      {"link_local_multicast", "224.0.0.251", true},
      {"link_local_multicast", "224.0.1.1", false},
      {"link_local_multicast", "ff02::fb", true},
      {"multicast", "239.1.1.1", true},
      {"multicast", "240.0.0.1", false},
      {"multicast", "ff05::2", true},
      {"unspecified", "0.0.0.0", true},
      {"unspecified", "::", true},
      {"unspecified", "0.0.0.1", false},
      {"private", "10.0.0.1", true},
      {"private", "172.16.0.1", true},
      {"private", "172.31.255.255", true},
      {"private", "172.32.0.1", false},
      {"private", "192.168.1.1", true},
      {"private", "192.169.1.1", false},
      {"private", "fd12::1", true},
      {"private", "fc00::1", false},
      {"private", "8.8.8.8", false},
      {"private", "::ffff:192.168.1.1", true},  // an IPv4-mapped text is its IPv4 address
      {"public", "8.8.8.8", true},
      {"public", "2001:4860::8888", true},
      {"public", "255.255.255.255", false},
      {"public", "192.168.1.1", false},
      {"public", "127.0.0.1", false},
      {"public", "0.0.0.0", false},
      {"public", "169.254.0.1", false},
      {"public", "224.0.0.5", false},
      {"public", "ff01::1", false},
      {"public", "239.1.1.1", true},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "1.2.3.4", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"private", "not an address", false},
      {"private", "192.168.01.1", false},
  };
  // The network and address are streamed into the message because all cases share this one
  // assertion line.
  for (const Case& c : cases) {
    EXPECT_EQ(InNetwork(lang::Value(c.network), lang::Value(c.ip)), c.want) << c.network << " " << c.ip;
  }
}

TEST(NetworkCondition, ListIsAnyAndFieldsAreAll) {
  // Mixes a class name with a network, so each of the two matches comes from a different item and
  // the third address fails both.
  lang::Value list = lang::Value::TypedList({"loopback", "10.0.0.0/8"}, lang::Kind::String);
  EXPECT_TRUE(InNetwork(list, "127.0.0.1"));
  EXPECT_TRUE(InNetwork(list, "10.0.0.9"));
  EXPECT_FALSE(InNetwork(list, "192.168.0.1"));

  auto both = NewNetworkCondition(lang::Map{{"src", "private"}, {"dst", "public"}});
  ASSERT_TRUE(both);
  util::MapStr m;
  m.Put("src", "10.0.0.1");
  m.Put("dst", "10.0.0.2");
  // Unlike AddressValues, this one leaves m_ public so that the test can change the values between
  // checks of the same condition.
  class Values : public ValuesMap {
   public:
    explicit Values(util::MapStr m) : m_(std::move(m)) {}
    lang::Result<lang::Value> GetValue(std::string_view key) override { return m_.GetValue(key); }
    util::MapStr m_;
  } values(m);
  EXPECT_FALSE((*both)->Check(values));
  values.m_.Put("dst", "8.8.8.8");
  EXPECT_TRUE((*both)->Check(values));
  // dst still matches here, so the false result comes from the missing field alone.
  values.m_.Delete("src");
  EXPECT_FALSE((*both)->Check(values));
}

TEST(NetworkCondition, NonTextValuesAreNoAddress) {
  EXPECT_FALSE(InNetwork("unspecified", lang::Value(0)));
  EXPECT_FALSE(InNetwork("loopback", lang::Value()));
}

}  // namespace
}  // namespace framework::core::conditions
