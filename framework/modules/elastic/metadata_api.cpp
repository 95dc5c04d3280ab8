// The read-only routes over the clusters' live metadata and the hosts'
// availability records.
#include "framework/core/api/writers.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/elastic/elastic_module.h"

namespace framework::modules::elastic {

namespace coreapi = ::framework::core::api;
namespace util = ::framework::core::util;

namespace {

// A null pointer becomes JSON null and an empty map an empty object, so a reader can tell metadata
// that is not there from metadata without entries. The overload for aliases keeps the same rule.
lang::Value MapOrNull(const std::shared_ptr<const std::map<std::string, core_elastic::NodesInfo>>& v) {
  if (!v) return lang::Value();
  lang::Map out;
  for (const auto& [k, info] : *v) out[k] = lang::FromRecord(info);
  return lang::Value(std::move(out));
}

lang::Value MapOrNull(const std::shared_ptr<const std::map<std::string, core_elastic::AliasInfo>>& v) {
  if (!v) return lang::Value();
  lang::Map out;
  for (const auto& [k, info] : *v) out[k] = lang::FromRecord(info);
  return lang::Value(std::move(out));
}

}  // namespace

// Answers with one object keyed by cluster identifier. Entries without metadata are left out.
void GetMetadata(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  lang::Map out;  // keys hold dots: no path lookup
  core_elastic::WalkMetadata([&](const std::string& id, const std::shared_ptr<core_elastic::ElasticsearchMetadata>& m) {
    if (!m) return true;
    lang::List seeds;
    for (const std::string& h : m->GetSeedHosts()) seeds.push_back(lang::Value(h));
    // State and health are each loaded once into a local pointer, so the null test and the
    // conversion see the same object even if a check swaps it in between. The entry as a whole is
    // no snapshot: its parts are loaded one after another and may come from different refreshes.
    auto state = m->ClusterState.load();
    auto health = m->Health.load();
    util::MapStr entry{
        {"major_version", static_cast<int64_t>(m->GetMajorVersion())},
        {"seed_hosts", lang::Value(std::move(seeds))},
        {"state", state ? lang::FromRecord(*state) : lang::Value()},
        {"topology_version", m->NodesTopologyVersion.load()},
        {"nodes", MapOrNull(m->Nodes.load())},
        {"health", health ? lang::FromRecord(*health) : lang::Value()},
        {"aliases", MapOrNull(m->Aliases.load())},
        {"available", m->IsAvailable()},
        {"schema", m->GetSchema()},
        {"config", m->Config ? lang::FromRecord(*m->Config) : lang::Value()},
        {"last_success", lang::Value(m->LastSuccess())},
    };
    out[id] = lang::Value(entry);
    return true;
  });
  coreapi::WriteJSON(w, lang::Value(std::move(out)), 200);
}

// Answers with one object keyed by host, empty when no host is known. The values come from
// separate calls on a live record, so a report arriving meanwhile can leave, say, "available"
// older than "failure_tickets".
void GetHosts(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) {
  lang::Map out;  // keys hold dots: no path lookup
  core_elastic::WalkHosts([&](const std::string& host, const std::shared_ptr<core_elastic::NodeAvailable>& info) {
    if (!info) return true;
    out[host] = lang::Value(util::MapStr{
                      {"host", info->Host},
                      {"available", info->IsAvailable()},
                      {"dead", info->IsDead()},
                      {"last_check", lang::Value(info->LastCheck())},
                      {"last_success", lang::Value(info->LastSuccess())},
                      {"failure_tickets", info->FailureTickets()},
                  });
    return true;
  });
  coreapi::WriteJSON(w, lang::Value(std::move(out)), 200);
}

}  // namespace framework::modules::elastic
