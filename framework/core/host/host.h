// File: host.h
// Facts about this machine (processors, operating system) read from /proc,
// /etc/os-release and uname, and the records that describe a running node.
//
//   auto cpu = host::GetCPUInfo();
//   if (!cpu.err) LOG_INFOF("%d cores, %s", cpu.LogicalCores, cpu.ModelName);
//   auto os = host::GetOSInfo();
//
// The readers go through a HostFacts source so that callers and tests can
// put another machine in its place; the default one reads the local host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/cfgtree/secret_string.h"

namespace framework::core::host {

namespace lang = framework::core::lang;

// ---- records ----

struct BasicAuth {
  std::string Username;
  lib::cfgtree::SecretString Password;
};
DECLARE_RECORD(BasicAuth);

struct OSInfo {
  std::string Name;
  std::string Architecture;
  std::string Version;
};
DECLARE_RECORD(OSInfo);

// Free-form hardware facts; a null value is left out of JSON.
struct HardwareInfo {
  lang::Value Memory;
  lang::Value Processor;
  lang::Value Disk;
};
DECLARE_RECORD(HardwareInfo);

struct HostInfo {
  std::string Name;
  OSInfo OS;
  std::shared_ptr<HardwareInfo> Hardware;
};
DECLARE_RECORD(HostInfo);

struct NetworkInfo {
  std::vector<std::string> IP;
  std::string MajorIP;
};
DECLARE_RECORD(NetworkInfo);

struct ServiceInfo {
  std::string Name;
  std::string Endpoint;
};
DECLARE_RECORD(ServiceInfo);

// One running node, as it registers with a configuration manager and as the
// node information endpoint answers.
struct Instance : public orm::ORMObjectBase {
  std::string Name;
  env::Application Application;
  std::shared_ptr<host::BasicAuth> BasicAuth;
  std::map<std::string, std::string> Labels;
  std::vector<std::string> Tags;
  std::string Description;
  std::string Endpoint;
  std::shared_ptr<HostInfo> Host;
  NetworkInfo Network;
  std::vector<ServiceInfo> Services;
  std::string Status;

  std::string GetEndpoint() const { return Endpoint; }
  // GET of Endpoint + "/_info" (3 s limit): its "version" object. A 404 or
  // a "version" that is not an object gives "unknow agent version".
  lang::Result<util::MapStr> GetVersion() const;
};
DECLARE_RECORD(Instance);

class HostFacts;
const HostFacts& LocalHostFacts();

// Replaces all of `target` with this node's description: identifier, name,
// labels and tags from the `node` section, the application information,
// the API endpoint, the local addresses with the major one, and the host
// name and operating system (left empty when they cannot be read). Reads
// the registered process environment; the second form reads `e`.
void GetInstanceInfo(Instance& target);
void GetInstanceInfo(Instance& target, const env::Env& e, const HostFacts& facts = LocalHostFacts());

// ---- host facts ----

// What the operating system reports about the host as a whole.
struct HostStat {
  std::string Hostname;
  uint64_t BootTime = 0;  // seconds since the Unix epoch
  uint64_t Procs = 0;     // running processes
  std::string Platform;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
};

// The source of machine facts. The default one (LocalHostFacts) reads this
// machine; each method gives its value or an error.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual lang::Result<int> PhysicalCores() const = 0;
  virtual lang::Result<int> LogicalCores() const = 0;
  // Overall usage in percent over `interval_ms`; may be empty.
  virtual lang::Result<std::vector<double>> Usage(int interval_ms) const = 0;
  // The model names of the processor descriptions, in listing order.
  virtual lang::Result<std::vector<std::string>> ModelNames() const = 0;
  virtual lang::Result<HostStat> Host() const = 0;
};

struct CPUInfo {
  int PhysicalCores = 0;
  int LogicalCores = 0;
  double Usage = 0;  // percent, sampled over 200 ms
  std::string ModelName;
  lang::error err;
};
// Blocks for the 200 ms usage sample: for on-demand requests only.
CPUInfo GetCPUInfo(const HostFacts& facts = LocalHostFacts());

struct OSFacts {
  std::string Hostname;
  uint64_t BootTime = 0;
  std::string Platform;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  lang::error err;
};
// "Could not determine the number of host processes" when the source
// reports no running process.
OSFacts GetOSInfo(const HostFacts& facts = LocalHostFacts());

}  // namespace framework::core::host
