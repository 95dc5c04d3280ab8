#include "plugins/connectors/common/sql/sql.h"

#include <map>
#include <mutex>

#include "framework/core/lang/format.h"

namespace plugins::connectors::common::sql {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Driver, std::less<>> drivers;
  std::map<std::string, DriverHosts, std::less<>> hosts;
};

Registry& Drivers() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name, char open, char close) {
  std::string out(1, open);
  for (char c : name) {
    if (c == close) out += close;
    out += c;
  }
  out += close;
  return out;
}

void RegisterDriver(std::string_view name, Driver driver, DriverHosts hosts) {
  Registry& r = Drivers();
  std::lock_guard lock(r.mu);
  r.drivers[std::string(name)] = std::move(driver);
  r.hosts[std::string(name)] = std::move(hosts);
}

lang::Result<std::vector<std::string>> Hosts(std::string_view driverName, std::string_view dataSourceName) {
  DriverHosts hosts;
  {
    Registry& r = Drivers();
    std::lock_guard lock(r.mu);
    auto it = r.hosts.find(driverName);
    if (it == r.hosts.end()) {
      return lang::Fail(lang::Errorf("sql: unknown driver %q (forgotten import?)", driverName));
    }
    hosts = it->second;
  }
  if (!hosts) return std::vector<std::string>{};
  return hosts(dataSourceName);
}

lang::Result<std::unique_ptr<DB>> Open(std::string_view driverName, std::string_view dataSourceName) {
  Driver driver;
  {
    Registry& r = Drivers();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(driverName);
    if (it == r.drivers.end()) {
      return lang::Fail(lang::Errorf("sql: unknown driver %q (forgotten import?)", driverName));
    }
    driver = it->second;
  }
  return driver(dataSourceName);
}

}  // namespace plugins::connectors::common::sql
