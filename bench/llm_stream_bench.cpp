// llm_stream_bench: the OpenAI-compatible model's streamed GenerateContent
// against a bare libcurl easy handle reading the same scripted stream from the
// stand-in LLM server, interleaved in one run:
//   (a)/(b) request start to the first content event, 20-piece answer, 200 rounds each;
//   the whole of a 2,000-piece stream both ways.
// Targets: p50(a) - p50(b) <= 1 ms; whole stream <= 1.1x the bare reader.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quillmesh/llms/llmtesting/standin.h"
#include "quillmesh/llms/openai/openai.h"

namespace lang = framework::core::lang;
namespace llms = quillmesh::llms;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Bare {
  // Kept across Run calls so that libcurl can reuse the open connection; a new handle per request
  // would add connection setup to the timings.
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  Clock::time_point start, first;
  bool seen = false;
  std::string tail;
  Bare() {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  }
  ~Bare() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* b = static_cast<Bare*>(p);
    if (!b->seen) {
      // Received bytes pile up because libcurl may split an event anywhere, even inside the key.
      // Once the first text is found nothing more is stored or searched, which keeps the reader
      // cheap for the rest of the stream.
      b->tail.append(data, size * n);
      // The first event whose delta carries a non-empty content.
      size_t at = b->tail.find("\"content\":\"");
      while (at != std::string::npos) {
        // 11 is the length of the searched key with its opening quote. A closing quote right there
        // means empty content, so the search moves on; if that byte has not arrived yet, the next
        // callback searches again.
        if (at + 11 < b->tail.size() && b->tail[at + 11] != '"') {
          b->seen = true;
          b->first = Clock::now();
          break;
        }
        at = b->tail.find("\"content\":\"", at + 1);
      }
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }
  // Returns (first content, whole) durations.
  std::pair<double, double> Run(const std::string& url, const std::string& body) {
    seen = false;
    tail.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must outlive curl_easy_perform.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Bare::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    start = Clock::now();
    curl_easy_perform(easy);
    auto end = Clock::now();
    return {Ms(first - start), Ms(end - start)};
  }
};

std::pair<double, double> Toolkit(llms::openai::LLM& llm, const std::string& prompt) {
  Clock::time_point first;
  bool seen = false;
  auto start = Clock::now();
  auto res = llm.GenerateContent(lang::Background(), {llms::TextParts("human", {prompt})},
                                 {llms::WithStreamingFunc([&](const lang::Context&, std::string_view chunk) {
                                   if (!seen && !chunk.empty()) {
                                     seen = true;
                                     first = Clock::now();
                                   }
                                   return lang::error();
                                 })});
  auto end = Clock::now();
  if (!res) std::fprintf(stderr, "call failed: %s\n", res.error().Error().c_str());
  return {Ms(first - start), Ms(end - start)};
}

// Builds a JSON array of strings, so 3 gives ["p0 ","p1 ","p2 "]; main splices it unquoted into
// the script as the reply's content.
std::string Pieces(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"p" : "\"p") + std::to_string(i) + " \"";
  return out + "]";
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  llms::llmtesting::StandinLLM standin;
  if (!standin.ok()) {
    std::fprintf(stderr, "stand-in LLM did not start\n");
    return 1;
  }
  standin.Script(R"({"rules":[{"match":{"prompt":"^short$"},"reply":{"content":)" + Pieces(20) +
                 R"(}},{"match":{"prompt":"^long$"},"reply":{"content":)" + Pieces(2000) + "}}]}");
  auto llm = llms::openai::New({llms::openai::WithToken("sk-bench"), llms::openai::WithModel("gpt-4o"),
                                llms::openai::WithBaseURL(standin.url() + "/v1")});
  if (!llm) return 1;
  const std::string url = standin.url() + "/v1/chat/completions";
  // The prompt goes in without JSON escaping, so it must hold no quotes, backslashes or control
  // characters.
  auto body = [](const char* prompt) {
    return std::string(R"({"model":"gpt-4o","messages":[{"role":"user","content":")") + prompt +
           R"("}],"stream":true,"stream_options":{"include_usage":true},"temperature":0})";
  };
  Bare bare;
  // Warm both connections.
  Toolkit(*llm, "short");
  bare.Run(url, body("short"));

  std::vector<double> a, b;
  for (int i = 0; i < 200; ++i) {
    a.push_back(Toolkit(*llm, "short").first);
    b.push_back(bare.Run(url, body("short")).first);
  }
  std::vector<double> whole_a, whole_b;
  for (int i = 0; i < 15; ++i) {
    whole_a.push_back(Toolkit(*llm, "long").second);
    whole_b.push_back(bare.Run(url, body("long")).second);
  }
  double pa = Percentile(a, 50), pb = Percentile(b, 50);
  double wa = Percentile(whole_a, 50), wb = Percentile(whole_b, 50);
  std::printf("first content event, 20 pieces, 200 rounds: toolkit p50 %.3f ms p99 %.3f ms; "
              "bare libcurl p50 %.3f ms p99 %.3f ms; difference of p50 %.3f ms (target <= 1 ms)\n",
              pa, Percentile(a, 99), pb, Percentile(b, 99), pa - pb);
  std::printf("whole 2000-piece stream, median of 15: toolkit %.2f ms, bare libcurl %.2f ms, ratio %.3f "
              "(target <= 1.1)\n",
              wa, wb, wa / wb);
  return 0;
}
