// Keep-alive GETs of a small body from a local nginx: our Client next to
// libcurl (one easy handle reused per thread), at the same concurrency, in
// one run. Ours runs twice: with default settings (idle connections reused
// first in, first out, so successive requests of a thread rotate over the
// connections) and with ConnPoolStrategy LIFO (a thread mostly gets back the
// connection it just released, as a libcurl handle keeps its own). Each
// benchmark reports "req/s" (ours also "allocs/req", operator new calls per
// warm request); after the run the medians and ratios are printed.
//
// The benchmark starts nginx itself (nginx-light) on a free loopback port
// with a generated configuration in a temporary directory, in its own process
// group with stdio on /dev/null, and kills the group at exit, on SIGINT,
// SIGTERM and on a crash.
//
//   build/bench/client_bench [--benchmark_repetitions=5] [--benchmark_min_time=1]
//   CLIENT_BENCH_NGINX_WORKERS=4 (default) sets nginx's worker_processes;
//
// The repetitions of both sides are interleaved at random by default, and
// the summary compares medians, so that load from elsewhere on the machine
// hits both sides alike. Every repetition of ours starts from an empty pool,
// as a libcurl handle does: otherwise a one-thread repetition that follows
// an eight-thread one rotates over the eight connections left idle (FIFO),
// each owned by another nginx worker that sleeps between its requests, and
// measures the wake-ups of the peer (several times slower on a virtual
// machine) instead of the client.
// CLIENT_BENCH_KEEP_POOL=1 keeps the pools across repetitions to show that.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/nginx_peer.h"
#include "framework/lib/briskhttp/client.h"

namespace brisk = framework::lib::briskhttp;
namespace lang = framework::core::lang;

// Heap allocations of the calling thread, counted by the operator new
// below (libcurl allocates with malloc and is not counted).
thread_local long tAllocs = 0;

// These replace the global operators, so free() does match the malloc()
// above; GCC cannot tell and warns where it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr const char* kBody = "hello from nginx, a small keep-alive body";

std::string gURL;

brisk::Client* gClient = nullptr;      // default settings: idle connections reused first in, first out
brisk::Client* gClientLIFO = nullptr;  // ConnPoolStrategy LIFO: the connection released last

void keepAliveGET(benchmark::State& state, brisk::Client& client) {
  brisk::Request req;
  brisk::Response resp;
  long allocs = 0;
  bool first = true;  // a thread's first request dials and fills the pools
  for (auto _ : state) {
    const long before = tAllocs;
    req.SetRequestURI(gURL);
    if (lang::error err = client.Do(req, resp)) {
      state.SkipWithError(err.Error().c_str());
      break;
    }
    if (resp.StatusCode() != 200 || resp.Body().size() != std::char_traits<char>::length(kBody)) {
      state.SkipWithError("unexpected response");
      break;
    }
    if (!first) allocs += tAllocs - before;
    first = false;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["req/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["allocs/req"] =
      benchmark::Counter(n > 1 ? static_cast<double>(allocs) / (n - 1) : 0, benchmark::Counter::kAvgThreads);
}

void BM_KeepAliveGET_Brisk(benchmark::State& state) { keepAliveGET(state, *gClient); }
void BM_KeepAliveGET_BriskLIFO(benchmark::State& state) { keepAliveGET(state, *gClientLIFO); }

bool gKeepPool = false;

// Runs before the threads of a repetition start.
void emptyPools(const benchmark::State&) {
  if (gKeepPool) return;
  gClient->CloseIdleConnections();
  gClientLIFO->CloseIdleConnections();
}

size_t curlWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_KeepAliveGET_Curl(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, gURL.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  for (auto _ : state) {
    body.clear();
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200 || body.size() != std::char_traits<char>::length(kBody)) {
      state.SkipWithError("unexpected response");
      break;
    }
  }
  curl_easy_cleanup(h);
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_KeepAliveGET_Brisk)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyPools);
BENCHMARK(BM_KeepAliveGET_BriskLIFO)->Threads(1)->Threads(8)->UseRealTime()->Setup(emptyPools);
BENCHMARK(BM_KeepAliveGET_Curl)->Threads(1)->Threads(8)->UseRealTime();

// The medians of the repetitions and their ratios, per thread count.
void PrintRatios(const benchpeer::RateReporter& r) {
  std::printf("\nmedians of the repetitions (requests/s)\n%-8s %12s %12s %12s %8s %8s\n", "threads", "brisk FIFO",
              "brisk LIFO", "libcurl", "FIFO/c", "LIFO/c");
  for (int threads : r.Threads("curl")) {
    const double c = r.Median("curl", threads), b = r.Median("brisk", threads), bl = r.Median("lifo", threads);
    if (c <= 0) continue;
    std::printf("%-8d %12.0f %12.0f %12.0f %7.2fx %7.2fx\n", threads, b, bl, c, b / c, bl / c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchpeer::InitComparable(argc, argv)) return 1;
  const char* w = std::getenv("CLIENT_BENCH_NGINX_WORKERS");
  const int port = benchpeer::StartNginx("client_bench", w != nullptr && *w != '\0' ? w : "4",
                                         std::string("location / { return 200 \"") + kBody + "\"; }");
  if (port == 0) {
    benchpeer::StopNginx();
    return 1;
  }
  gURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  const char* keep = std::getenv("CLIENT_BENCH_KEEP_POOL");
  gKeepPool = keep != nullptr && std::string_view(keep) == "1";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 0;
  {
    brisk::Client client, clientLIFO;
    clientLIFO.ConnPoolStrategy = brisk::LIFO;
    gClient = &client;
    gClientLIFO = &clientLIFO;
    benchpeer::RateReporter reporter([](const std::string& fn) -> std::string {
      if (fn.find("BriskLIFO") != std::string::npos) return "lifo";
      return fn.find("Brisk") != std::string::npos ? "brisk" : "curl";
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    gClient = gClientLIFO = nullptr;
  }
  curl_global_cleanup();
  benchpeer::StopNginx();
  benchmark::Shutdown();
  return rc;
}
