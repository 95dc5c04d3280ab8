// SearchWithRawQueryDSL of an ESAPIV8 client (the adapter's request path:
// credentials, the cluster's fast HTTP client, a typed decode of the reply
// into a SearchResponse) against nginx answering every method with a
// canned 20 KB search reply over keep-alive connections, side by side with
// the same request through a bare briskhttp Client and a parse of the reply
// into a Value. Each benchmark reports "req/s"; after the run the medians
// and their ratio (adapter / bare) are printed.
//
//   build/bench/elastic_bench [--benchmark_repetitions=5] [--benchmark_min_time=1]
//   ELASTIC_BENCH_NGINX_WORKERS=4 (default) sets nginx's worker_processes.
//
// The repetitions of both sides are interleaved at random by default.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/nginx_peer.h"
#include "framework/core/elastic/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/lib/briskhttp/client.h"
#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/modules/elastic/adapter/construction.h"

namespace brisk = framework::lib::briskhttp;
namespace elastic = framework::core::elastic;
namespace lang = framework::core::lang;
namespace adapter = framework::modules::elastic::adapter;

namespace {

constexpr int kHits = 40;
const char* kQuery = R"({"query":{"bool":{"must":[{"match":{"title":"search"}}]}},"from":0,"size":40})";

// A search reply of about 20 KB: 40 hits of about 500 bytes each.
std::string CannedReply() {
  std::string hits;
  for (int i = 0; i < kHits; ++i) {
    if (i > 0) hits += ",";
    hits += R"({"_index":"docs","_id":"doc-)" + std::to_string(i) + R"(","_score":1.5,"_source":{"title":"search result )" +
            std::to_string(i) + R"(","url":"https://example.com/docs/)" + std::to_string(i) +
            R"(","tags":["a","b","c"],"size":)" + std::to_string(1000 + i) + R"(,"summary":")" +
            std::string(380, 'x') + R"("}})";
  }
  return R"({"took":3,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
         R"("hits":{"total":{"value":40,"relation":"eq"},"max_score":1.5,"hits":[)" +
         hits + "]}}";
}

std::string gEndpoint;
std::shared_ptr<adapter::elasticsearch::ESAPIV0> gAdapter;
brisk::Client* gBare = nullptr;

void BM_Search_Adapter(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gAdapter->SearchWithRawQueryDSL("docs", kQuery);
    if (r.err || !r.value || r.value->Hits.Hits.size() != kHits) {
      state.SkipWithError(r.err ? r.err.Error().c_str() : "unexpected reply");
      break;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Search_BareClient(benchmark::State& state) {
  brisk::Request req;
  brisk::Response resp;
  const std::string url = gEndpoint + "/docs/_search";
  for (auto _ : state) {
    req.Reset();
    req.Header.SetMethod("POST");
    req.SetRequestURI(url);
    req.Header.SetContentType("application/json;charset=utf-8");
    req.SetBody(kQuery);
    if (lang::error err = gBare->DoTimeout(req, resp, lang::Duration::Seconds(60))) {
      state.SkipWithError(err.Error().c_str());
      break;
    }
    auto v = lang::json::Parse(resp.Body());
    if (!v || resp.StatusCode() != 200) {
      state.SkipWithError("unexpected reply");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Search_Adapter)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Search_BareClient)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!benchpeer::InitComparable(argc, argv)) return 1;
  lang::log::SetLevel(lang::log::Level::Off);
  const char* w = std::getenv("ELASTIC_BENCH_NGINX_WORKERS");
  // A static file answers GET; every other method is sent to it as well.
  const int port = benchpeer::StartNginx(
      "elastic_bench", w != nullptr && *w != '\0' ? w : "4",
      "location / { root {dir}; default_type application/json; try_files /reply.json =404; "
      "error_page 405 =200 /reply.json; }",
      {{"reply.json", CannedReply()}});
  if (port == 0) {
    benchpeer::StopNginx();
    return 1;
  }
  gEndpoint = "http://127.0.0.1:" + std::to_string(port);
  int rc = 0;
  {
    elastic::ElasticsearchConfig cfg;
    cfg.Name = "bench";
    cfg.Enabled = true;
    cfg.Endpoint = gEndpoint;
    cfg.Version = "8.11.1";
    auto built = adapter::InitElasticInstanceWithoutMetadata(cfg);
    if (built.err || !built.value) {
      std::fprintf(stderr, "elastic_bench: %s\n", built.err.Error().c_str());
      benchpeer::StopNginx();
      return 1;
    }
    gAdapter = built.value;
    // What the cluster module's checks do in a running system: the host
    // and the cluster are known to be up before the first request.
    for (int i = 0; i < 100; ++i) gAdapter->SearchWithRawQueryDSL("docs", kQuery);
    brisk::Client bare;
    bare.MaxConnsPerHost = 10000;
    gBare = &bare;
    benchpeer::RateReporter reporter([](const std::string& fn) -> std::string {
      return fn.find("Adapter") != std::string::npos ? "adapter" : "bare";
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmedians of the repetitions (requests/s)\n%-8s %12s %12s %8s\n", "threads", "adapter",
                "bare client", "ratio");
    for (int threads : reporter.Threads("bare")) {
      const double a = reporter.Median("adapter", threads), b = reporter.Median("bare", threads);
      if (b > 0) std::printf("%-8d %12.0f %12.0f %7.2fx\n", threads, a, b, a / b);
    }
    gBare = nullptr;
    gAdapter.reset();
  }
  benchpeer::StopNginx();
  benchmark::Shutdown();
  return rc;
}
