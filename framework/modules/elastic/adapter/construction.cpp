/*
 * Chooses and builds the client adapter for a cluster from its distribution and version, and
 * registers it when asked to. InitElasticInstanceWithoutMetadata skips disabled clusters, gets a
 * client from InitClientWithConfig, and registers it only after that succeeds.
 * InitClientWithConfig settles the version first, by asking the engine if needed, then parses it
 * and hands over to the selector for the distribution. GetClusterDocType works later from the
 * registered client, so the cluster must have been registered before it is called.
 */
#include "framework/modules/elastic/adapter/construction.h"

#include <utility>

#include "framework/core/elastic/registry.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/version.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/version_probe.h"
#include "framework/modules/elastic/adapter/lorvane/lorvane.h"
#include "framework/modules/elastic/adapter/opensearch/opensearch.h"

namespace framework::modules::elastic::adapter {

namespace util = ::framework::core::util;

namespace {

// Every adapter is returned as a pointer to ESAPIV0, the common base, so callers need not know
// which one was chosen.
template <class Adapter>
std::shared_ptr<elasticsearch::ESAPIV0> Make(const std::string& id, const std::string& version, int major,
                                             const std::string& distribution) {
  return std::make_shared<Adapter>(id, elastic::Version{version, major, distribution});
}

std::shared_ptr<elasticsearch::ESAPIV0> ElasticsearchClient(const std::string& id, const std::string& version,
                                                            int major, int minor, const std::string& distribution) {
  namespace es = elasticsearch;
  // Any major from 9 up uses the newest adapter, so 12.1.0 gets ESAPIV9 and not the fallback in
  // the switch.
  if (major >= 9) return Make<es::ESAPIV9>(id, version, major, distribution);
  switch (major) {
    case 8:
      return Make<es::ESAPIV8>(id, version, major, distribution);
    case 7:
      // The minor is compared as a number and the highest threshold comes first. 7.10 passes >= 7,
      // 7.5 fails that but passes >= 3, and 7.2 falls through to the base of the series. Swapping
      // the two tests would give 7.10 the 7.3 adapter.
      if (minor >= 7) return Make<es::ESAPIV7_7>(id, version, major, distribution);
      if (minor >= 3) return Make<es::ESAPIV7_3>(id, version, major, distribution);
      return Make<es::ESAPIV7>(id, version, major, distribution);
    case 6:
      if (minor >= 6) return Make<es::ESAPIV6_6>(id, version, major, distribution);
      return Make<es::ESAPIV6>(id, version, major, distribution);
    case 5:
      if (minor >= 6) return Make<es::ESAPIV5_6>(id, version, major, distribution);
      if (minor >= 4) return Make<es::ESAPIV5_4>(id, version, major, distribution);
      return Make<es::ESAPIV5>(id, version, major, distribution);
    case 2:
      return Make<es::ESAPIV2>(id, version, major, distribution);
    default:
      // Majors without a case of their own, such as 1 or 3, get the base adapter.
      return Make<es::ESAPIV0>(id, version, major, distribution);
  }
}

}  // namespace

namespace internal {

std::shared_ptr<elasticsearch::ESAPIV0> newOpensearchClient(const std::string& id, const std::string& version,
                                                            int major, const std::string& distribution) {
  // The dot belongs to the prefix: "20.1.0" does not match "2.". Whatever matches neither prefix,
  // "10.0.0" included, gets APIV1.
  if (version.starts_with("3.")) return Make<opensearch::APIV3>(id, version, major, distribution);
  if (version.starts_with("2.")) return Make<opensearch::APIV2>(id, version, major, distribution);
  return Make<opensearch::APIV1>(id, version, major, distribution);
}

std::shared_ptr<elasticsearch::ESAPIV0> newLorvaneClient(const std::string& id, const std::string& version,
                                                         int major, const std::string& distribution) {
  if (version.starts_with("2.")) return Make<lorvane::APIV2>(id, version, major, distribution);
  return Make<lorvane::APIV1>(id, version, major, distribution);
}

}  // namespace internal

elastic::Answer<std::shared_ptr<elasticsearch::ESAPIV0>> InitElasticInstanceWithoutMetadata(
    elastic::ElasticsearchConfig cfg) {
  // Done before the client is built, so the client and the registry entry carry the same
  // identifier.
  if (cfg.ID.empty() && !cfg.Name.empty()) cfg.ID = cfg.Name;
  if (!cfg.Enabled) {
    LOG_WARN("elasticsearch ", cfg.Name, " is not enabled");
    // A disabled cluster is not a failure, so both members are empty and callers must check the
    // value as well as the error.
    return {nullptr, nullptr};
  }
  // Passes a copy, so a version found by probing does not reach the cfg registered below: "auto"
  // stays "auto" there.
  auto client = InitClientWithConfig(cfg);
  if (!client) {
    LOG_ERROR("elasticsearch ", cfg.Name, client.error().Error());
    return {nullptr, client.error()};
  }
  elastic::RegisterInstance(std::move(cfg), *client);
  return {*client, nullptr};
}

lang::Result<std::shared_ptr<elasticsearch::ESAPIV0>> InitClientWithConfig(elastic::ElasticsearchConfig cfg) {
  // Held by a shared pointer because the metadata may keep it. The probed version and distribution
  // written below then show in that metadata too.
  auto copy = std::make_shared<elastic::ElasticsearchConfig>(std::move(cfg));
  // Repeats the fallback to the name, because this function can also be called directly.
  if (copy->ID.empty()) copy->ID = copy->Name;
  if (copy->Version.empty() || copy->Version == "auto") {
    std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::GetOrInitMetadata(copy);
    auto info = elasticsearch::ClusterVersion(meta);
    if (!info) return lang::Fail(info.error());
    // The distribution is replaced together with the version, so the engine's answer overrides a
    // configured distribution whenever a probe takes place.
    copy->Version = info->Version.Number;
    copy->Distribution = info->Version.Distribution;
  }
  // Still empty only if the engine reported no number. "1.0.0" then gives major 1, which selects
  // the base adapter for Elasticsearch and APIV1 for the other two.
  const std::string version = copy->Version.empty() ? "1.0.0" : copy->Version;
  auto parsed = util::ParseSemantic(version);
  if (!parsed) return lang::Fail(parsed.error());
  const int major = static_cast<int>(parsed->Major());
  const int minor = static_cast<int>(parsed->Minor());
  // The distribution is compared exactly. Any other text, the empty one included, is treated as
  // Elasticsearch.
  if (copy->Distribution == "lorvane") return internal::newLorvaneClient(copy->ID, version, major, copy->Distribution);
  if (copy->Distribution == "opensearch") {
    return internal::newOpensearchClient(copy->ID, version, major, copy->Distribution);
  }
  return ElasticsearchClient(copy->ID, version, major, minor, copy->Distribution);
}

std::string GetClusterDocType(const std::string& clusterID) {
  std::shared_ptr<elastic::API> client = elastic::GetClient(clusterID);
  const elastic::Version version = client->GetVersion();
  // The distribution must be tested before the major number, since the engines count versions
  // separately. OpenSearch 2.11.0 would otherwise be taken for an old Elasticsearch and get "doc".
  if (version.Distribution == "lorvane") return "_doc";
  if (version.Distribution == "opensearch") return "";
  const int major = client->GetMajorVersion();
  if (major > 7) return "";
  if (major == 7) return "_doc";
  return "doc";
}

}  // namespace framework::modules::elastic::adapter
