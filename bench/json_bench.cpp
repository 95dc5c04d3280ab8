// JSON decode into Value and encode back, side by side with nlohmann::json on
// the same generated ~1 MB document shaped like a search response (hits with
// nested sources, strings with escapes and non-ASCII text, integers, floats).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/core/lang/json.h"

namespace json = framework::core::lang::json;

namespace {

// A small deterministic generator so every run sees the same document.
class Rng {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_ = 42;
};

const char* const kWords[] = {"alpha", "search", "engine", "cluster", "node", "shard", "index", "query",
                              "München", "日本語", "naïve", "café", "Zürich", "тест", "数据", "ümlaut"};
const char* const kSpecial[] = {"\\\"quoted\\\"", "line\\nbreak", "tab\\there", "<b>bold</b>", "a & b",
                                "slash\\/", "\\u00e9t\\u00e9", "emoji \\ud83d\\ude00"};

std::string Sentence(Rng& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    if (r.Below(6) == 0) s += kSpecial[r.Below(std::size(kSpecial))];
    else s += kWords[r.Below(std::size(kWords))];
  }
  return s;
}

std::string MakeDocument(size_t target) {
  Rng r;
  std::string hits;
  int n = 0;
  std::string doc;
  while (hits.size() + 300 < target) {
    if (n) hits += ',';
    std::string id = std::to_string(1000000000000ULL + r.Below(1000000000000ULL));
    hits += "{\"_index\":\"products-2024.01\",\"_type\":\"_doc\",\"_id\":\"" + id + "\",\"_score\":" +
            std::to_string(r.Below(100000) / 1000.0) + ",\"_source\":{";
    hits += "\"title\":\"" + Sentence(r, 4) + "\",";
    hits += "\"description\":\"" + Sentence(r, 24) + "\",";
    hits += "\"price\":" + std::to_string(r.Below(100000) / 100) + "." + std::to_string(10 + r.Below(90)) + ",";
    hits += "\"stock\":" + std::to_string(r.Below(5000)) + ",";
    hits += "\"sku\":" + std::to_string(9007199254740993ULL + r.Below(1000)) + ",";
    hits += "\"active\":" + std::string(r.Below(2) ? "true" : "false") + ",";
    hits += "\"discount\":null,";
    hits += "\"tags\":[\"" + Sentence(r, 1) + "\",\"" + Sentence(r, 1) + "\",\"" + Sentence(r, 2) + "\"],";
    hits += "\"created\":\"2024-01-" + std::to_string(10 + r.Below(18)) + "T12:34:56.789Z\",";
    hits += "\"seller\":{\"name\":\"" + Sentence(r, 2) + "\",\"rating\":" + std::to_string(r.Below(50) / 10.0) +
            ",\"id\":" + std::to_string(r.Below(1000000)) + ",\"location\":{\"lat\":" +
            std::to_string(r.Below(180000) / 1000.0 - 90) + ",\"lon\":" +
            std::to_string(r.Below(360000) / 1000.0 - 180) + "}},";
    hits += "\"variants\":[{\"size\":\"M\",\"color\":\"" + Sentence(r, 1) + "\",\"qty\":" +
            std::to_string(r.Below(100)) + "},{\"size\":\"L\",\"color\":\"" + Sentence(r, 1) + "\",\"qty\":" +
            std::to_string(r.Below(100)) + "}]";
    hits += "}}";
    ++n;
  }
  doc = "{\"took\":17,\"timed_out\":false,\"_shards\":{\"total\":5,\"successful\":5,\"skipped\":0,\"failed\":0},"
        "\"hits\":{\"total\":{\"value\":" +
        std::to_string(n) + ",\"relation\":\"eq\"},\"max_score\":12.345,\"hits\":[" + hits + "]}}";
  return doc;
}

const std::string& Document() {
  static const std::string doc = MakeDocument(1 << 20);
  return doc;
}

void BM_Ours_Decode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = json::Parse(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann_Decode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Ours_Encode(benchmark::State& state) {
  const std::string& doc = Document();
  auto v = json::Parse(doc);
  for (auto _ : state) {
    std::string out;
    if (json::Write(out, *v)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann_Encode(benchmark::State& state) {
  const std::string& doc = Document();
  auto v = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Decode + encode: the figure compared between the two libraries.
void BM_Ours_RoundTrip(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = json::Parse(doc);
    std::string out;
    if (!v || json::Write(out, *v)) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Nlohmann_RoundTrip(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_Ours_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_RoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_RoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
