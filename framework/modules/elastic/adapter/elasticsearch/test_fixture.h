// File: test_fixture.h
// The fixture of the adapters' tests: the package's manual clock and table
// of reachable hosts (one engine host "es:9200"), a scripted transport,
// clusters registered under names unique to each test, adapters by engine
// generation, and the check of the one request an operation sent.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/util/version.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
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

  // An adapter of a generation: "es1" (1.7.6), "es2" (2.4.6), "es5.0"
  // (5.0.0 of no known distribution), "es5.0-probed" (probed as
  // Elasticsearch), "os5.0" (probed as another distribution), "es5.4",
  // "es5.6", "es6.5" (6.5.4), "es6" (6.8.0), "es7.0", "es7.3", "es7"
  // (7.17.0), "es7.10" (7.10.2, ESAPIV7_7) or "es8" (8.11.1).
  std::shared_ptr<ESAPIV0> Engine(const std::string& gen) {
    if (gen == "es1") return Make<ESAPIV0>("1.7.6");
    if (gen == "es2") return Make<ESAPIV2>("2.4.6");
    if (gen == "es5.0") return Make<ESAPIV5>("5.0.0");
    if (gen == "es5.0-probed") return Make<ESAPIV5>("5.0.0", "elasticsearch");
    if (gen == "os5.0") return Make<ESAPIV5>("5.0.0", "opensearch");
    if (gen == "es5.4") return Make<ESAPIV5_4>("5.4.3");
    if (gen == "es5.6") return Make<ESAPIV5_6>("5.6.16");
    if (gen == "es6.5") return Make<ESAPIV6>("6.5.4");
    if (gen == "es6") return Make<ESAPIV6_6>("6.8.0");
    if (gen == "es7.0") return Make<ESAPIV7>("7.0.1");
    if (gen == "es7.3") return Make<ESAPIV7_3>("7.3.2");
    if (gen == "es7") return Make<ESAPIV7_7>("7.17.0");
    if (gen == "es7.10") return Make<ESAPIV7_7>("7.10.2");
    if (gen == "es8") return Make<ESAPIV8>("8.11.1");
    ADD_FAILURE() << "no engine generation " << gen;
    return Make<ESAPIV0>("1.7.6");
  }

  // Checks that exactly one request went out since the last wire.Clear():
  // its method, its URL (a path is taken on the test endpoint) and its body
  // ("-": not checked). `what` names the case in failures.
  void ExpectSent(const std::string& what, const std::string& method, const std::string& url,
                  const std::string& body = "-") {
    ASSERT_EQ(wire.Count(), 1u) << what;
    EXPECT_EQ(wire.Last().method, method) << what;
    EXPECT_EQ(wire.Last().url, url.starts_with("/") ? std::string(kEndpoint) + url : url) << what;
    if (body != "-") {
      EXPECT_EQ(wire.Last().body, body) << what;
    }
  }

  FakeTransport wire;

 private:
  int clusters_ = 0;
};

}  // namespace framework::modules::elastic::adapter::elasticsearch::testing
