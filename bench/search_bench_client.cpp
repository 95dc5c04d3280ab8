// The client of search_bench.sh: one keep-alive libcurl handle that
// interleaves N searches through ruvo with N replays of the engine requests
// one such search makes, and prints p50 and p99 of both.
//
//   search_bench_client <requests file> <rounds>
//
// The file holds one request per line as four tab-separated fields:
// method, URL, the "Authorization" value ("-" for none) and the body with
// "\n" and "\t" escaped. The first line is the search through ruvo, the
// others are the engine sequence.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Call {
  std::string method, url, auth, body;
};

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Runs one request on the handle; false on a transport error or a status of 300 or more.
bool Run(CURL* c, const Call& call) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (call.auth != "-") headers = curl_slist_append(headers, ("Authorization: " + call.auth).c_str());
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && status < 300;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: search_bench_client <requests file> <rounds>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t from = 0;
    for (int k = 0; k < 3; k++) {
      const size_t tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (f.size() != 3) continue;
    calls.push_back({f[0], f[1], f[2], Unescape(line.substr(from))});
  }
  if (calls.size() < 2) {
    std::cerr << "search_bench_client: the file needs the search and at least one engine request\n";
    return 1;
  }
  const int rounds = std::max(1, std::atoi(argv[2]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  using Clock = std::chrono::steady_clock;
  std::vector<double> viaRuvo, direct;
  // One warm-up round opens the connections.
  for (int i = -1; i < rounds; i++) {
    auto t0 = Clock::now();
    if (!Run(c, calls[0])) {
      std::cerr << "search_bench_client: the search through ruvo failed\n";
      return 1;
    }
    auto t1 = Clock::now();
    for (size_t k = 1; k < calls.size(); k++) {
      if (!Run(c, calls[k])) {
        std::cerr << "search_bench_client: engine request " << k << " failed: " << calls[k].url << "\n";
        return 1;
      }
    }
    auto t2 = Clock::now();
    if (i < 0) continue;
    viaRuvo.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  curl_easy_cleanup(c);
  const double p50r = Percentile(viaRuvo, 0.5), p99r = Percentile(viaRuvo, 0.99);
  const double p50d = Percentile(direct, 0.5), p99d = Percentile(direct, 0.99);
  std::printf("engine requests per search: %zu\n", calls.size() - 1);
  std::printf("ruvo:   p50 %.3f ms  p99 %.3f ms\n", p50r, p99r);
  std::printf("direct: p50 %.3f ms  p99 %.3f ms\n", p50d, p99d);
  std::printf("p50(ruvo) - p50(direct) = %.3f ms (target: at most 1 ms)\n", p50r - p50d);
  return 0;
}
