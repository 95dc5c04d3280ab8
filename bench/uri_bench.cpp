// URI and query-argument handling of the HTTP library next to libcurl's URL
// API on the same inputs, in one run.
//
//   URIParse:  parse an absolute URI, then give the request target
//              (ours: URI::Parse + RequestURI; curl: CURLUPART_URL set, then
//              path and query got and joined).
//   ArgsParse: decode a query string into pairs and encode them again
//              (ours: Args::ParseBytes + AppendBytes; curl: the query set and
//              got decoded, split into pairs, and each pair appended with
//              CURLU_APPENDQUERY | CURLU_URLENCODE, then the query got).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/uri.h"

namespace brisk = framework::lib::briskhttp;

namespace {

constexpr std::string_view kURIs[] = {
    "http://search-node-01.example.org:9200/logs-2024.06.01/_search?q=user:alice&size=10&from=20",
    "https://user:secret@API.Example.com/v1/items/../objects/%7Bid%7D/./versions?expand=true#top",
    "http://127.0.0.1:8080/_bulk?refresh=wait_for&pipeline=ingest-main",
};

constexpr std::string_view kQueries[] = {
    "query=hello+world&filter=%7B%22term%22%3A1%7D&flag&empty=&size=100&sort=ts:desc",
    "a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8",
    "q=%E6%97%A5%E6%9C%AC%E8%AA%9E&lang=ja&page=3&per_page=50&fields=title,body,author",
};

void BM_URIParse_Brisk(benchmark::State& state) {
  const std::string_view input = kURIs[state.range(0)];
  brisk::URI u;
  for (auto _ : state) {
    if (u.Parse({}, input)) state.SkipWithError("parse failed");
    std::string_view ru = u.RequestURI();
    benchmark::DoNotOptimize(ru.data());
  }
}

void BM_URIParse_Curl(benchmark::State& state) {
  const std::string input(kURIs[state.range(0)]);
  CURLU* h = curl_url();
  std::string requestURI;
  for (auto _ : state) {
    if (curl_url_set(h, CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) state.SkipWithError("parse failed");
    char* path = nullptr;
    char* query = nullptr;
    curl_url_get(h, CURLUPART_PATH, &path, 0);
    requestURI.assign(path != nullptr ? path : "/");
    if (curl_url_get(h, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      requestURI.push_back('?');
      requestURI.append(query);
    }
    curl_free(path);
    curl_free(query);
    benchmark::DoNotOptimize(requestURI.data());
  }
  curl_url_cleanup(h);
}

void BM_ArgsParse_Brisk(benchmark::State& state) {
  const std::string_view input = kQueries[state.range(0)];
  brisk::Args a;
  std::string out;
  for (auto _ : state) {
    a.ParseBytes(input);
    out.clear();
    a.AppendBytes(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ArgsParse_Curl(benchmark::State& state) {
  const std::string input(kQueries[state.range(0)]);
  CURLU* h = curl_url();
  curl_url_set(h, CURLUPART_URL, "http://h/", 0);
  std::vector<std::string> pairs;
  for (auto _ : state) {
    curl_url_set(h, CURLUPART_QUERY, input.c_str(), 0);
    char* decoded = nullptr;
    curl_url_get(h, CURLUPART_QUERY, &decoded, CURLU_URLDECODE);
    pairs.clear();
    std::string_view rest = decoded != nullptr ? decoded : "";
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      pairs.emplace_back(rest.substr(0, amp));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    curl_free(decoded);
    curl_url_set(h, CURLUPART_QUERY, nullptr, 0);
    for (const std::string& p : pairs) curl_url_set(h, CURLUPART_QUERY, p.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
    char* encoded = nullptr;
    curl_url_get(h, CURLUPART_QUERY, &encoded, 0);
    benchmark::DoNotOptimize(encoded);
    curl_free(encoded);
  }
  curl_url_cleanup(h);
}

BENCHMARK(BM_URIParse_Brisk)->DenseRange(0, 2);
BENCHMARK(BM_URIParse_Curl)->DenseRange(0, 2);
BENCHMARK(BM_ArgsParse_Brisk)->DenseRange(0, 2);
BENCHMARK(BM_ArgsParse_Curl)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
