// File: fake_facility_test_support.h
// A Facility for tests: each reading answers what the test put in, or an
// error when the test set one; and an EventSink that keeps the events.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/event/save.h"
#include "framework/core/lang/json.h"
#include "framework/modules/metrics/host/facility.h"

namespace framework::modules::metrics::host::testing {

// Stands in for the machine and for the event store when a collector is tested. The test fills the
// fake's public fields, the collector under test reads them through the Facility interface, and
// the events it saves land in RecordingSink as JSON text to compare. Readings are returned afresh
// from the fields on each call, so a test can change a value or set an error between two runs of
// the same collector. Fields left alone answer successfully with default or empty values.
class FakeFacility final : public Facility {
 public:
  lang::Result<CPUTimes> times = CPUTimes{};
  lang::Result<std::vector<double>> percent = std::vector<double>{};
  lang::Result<LoadAvg> load = LoadAvg{};
  lang::Result<VirtualMemory> memory = VirtualMemory{};
  lang::Result<SwapMemory> swap = SwapMemory{};
  lang::Result<std::vector<Partition>> partitions = std::vector<Partition>{};
  // Keyed by the exact path passed to Usage; a path not in the map gives an error, so a test makes
  // a mount fail by leaving it out.
  std::map<std::string, DiskUsage> usage;
  lang::Result<std::vector<DiskIOCounters>> disks = std::vector<DiskIOCounters>{};
  lang::Result<std::vector<NetIOCounters>> nets = std::vector<NetIOCounters>{};
  lang::Result<std::vector<Connection>> conns = std::vector<Connection>{};
  // Answered for whatever protocol is asked, as ProtoCounters ignores its argument.
  lang::Result<std::map<std::string, int64_t>> tcp = std::map<std::string, int64_t>{};
  std::map<std::string, double> speeds;

  lang::Result<CPUTimes> Times() override { return times; }
  lang::Result<std::vector<double>> CPUPercent() override { return percent; }
  lang::Result<LoadAvg> Load() override { return load; }
  lang::Result<VirtualMemory> Memory() override { return memory; }
  lang::Result<SwapMemory> Swap() override { return swap; }
  lang::Result<std::vector<Partition>> Partitions() override { return partitions; }
  lang::Result<DiskUsage> Usage(const std::string& path) override {
    auto it = usage.find(path);
    if (it == usage.end()) return lang::Fail(lang::NewError("no such mount: " + path));
    return it->second;
  }
  lang::Result<std::vector<DiskIOCounters>> DiskIO() override { return disks; }
  lang::Result<std::vector<NetIOCounters>> NetIO() override { return nets; }
  // Accepts every kind, unlike the local reader, which refuses all but "inet".
  lang::Result<std::vector<Connection>> Connections(const std::string&) override { return conns; }
  lang::Result<std::map<std::string, int64_t>> ProtoCounters(const std::string&) override { return tcp; }
  std::map<std::string, double> LinkSpeeds() override { return speeds; }
};

// Keeps every saved event's name and the JSON of its payload under "host"
// (or the whole payload when there is none).
class RecordingSink final : public core::event::EventSink {
 public:
  struct Saved {
    std::string name;
    std::string datatype;
    std::string fields;  // JSON of the fields under "host" -> name
    bool ipLabel = false;
  };
  std::vector<Saved> saved;

  // Both ways of saving end in SaveWithTimestamp, which ignores the time, so events are recorded
  // alike whichever one a collector calls.
  lang::error Save(core::event::Event* e) override { return SaveWithTimestamp(e, lang::Time{}); }
  lang::error SaveWithTimestamp(core::event::Event* e, lang::Time) override {
    Saved s;
    s.name = e->Metadata.Name;
    s.datatype = e->Metadata.Datatype;
    // Labels may never have been set, so nil is ruled out before the lookup.
    s.ipLabel = !e->Metadata.Labels.IsNil() && e->Metadata.Labels.Find("ip") != nullptr;
    // Looks up the path host, then the event's own name, matching the nesting NewHostEvent builds.
    // The result is turned into text at once, so nothing recorded depends on the event after Save
    // returns.
    auto inner = e->Fields.GetValue("host." + s.name);
    std::string out;
    lang::json::Write(out, inner ? *inner : e->Fields.ToValue());
    s.fields = out;
    saved.push_back(std::move(s));
    return nullptr;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& s : saved) n.push_back(s.name);
    return n;
  }
  // Returns the first event of that name, or null. The pointer goes into the vector, so a later
  // Save may invalidate it.
  const Saved* Find(const std::string& name) const {
    for (const auto& s : saved) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

}  // namespace framework::modules::metrics::host::testing
