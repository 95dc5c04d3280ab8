// File: test_fixture.h
// The fixture of the adapters' tests: the package's manual clock and table
// of reachable hosts (one engine host "es:9200"), a scripted transport, and
// clusters registered under names unique to each test. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/util/version.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_support.h"

namespace framework::modules::elastic::adapter::elasticsearch::testing {

class AdapterTest : public ::framework::core::elastic::testing::ElasticTest {
 protected:
  static constexpr const char* kEndpoint = "http://es:9200";

  void SetUp() override {
    ElasticTest::SetUp();
    net.Set("es:9200", true);
  }

  // Registers a new cluster (its configuration changed by `tweak`) with
  // available metadata, and makes an adapter of type A for it holding the
  // version `number` (its major part parsed) and `distribution`.
  template <class A>
  std::shared_ptr<A> Make(const std::string& number, const std::string& distribution = "",
                          const std::function<void(elastic::ElasticsearchConfig&)>& tweak = {}) {
    elastic::ElasticsearchConfig cfg;
    cfg.Name = Unique("c") + "-" + std::to_string(++clusters_);
    cfg.ID = cfg.Name;
    cfg.Enabled = true;
    cfg.Endpoint = kEndpoint;
    if (tweak) tweak(cfg);
    elastic::UpdateConfig(cfg);
    elastic::InitMetadata(std::make_shared<elastic::ElasticsearchConfig>(cfg), true);
    int64_t major = 0;
    if (auto v = ::framework::core::util::ParseSemantic(number)) major = static_cast<int64_t>(v->Major());
    return std::make_shared<A>(cfg.ID, elastic::Version{number, major, distribution});
  }

  FakeTransport wire;

 private:
  int clusters_ = 0;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch::testing
