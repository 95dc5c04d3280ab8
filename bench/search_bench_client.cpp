// The client of search_bench.sh: keep-alive libcurl handles that interleave
// N searches through ruvo with N replays of the engine requests one such
// search makes, once one after another and once in the stages ruvo sends
// them (the requests of a stage at once), and print p50 and p99 of each.
//
//   search_bench_client <requests file> <rounds>
//
// The file holds one request per line as five tab-separated fields: the
// stage, method, URL, the "Authorization" value ("-" for none) and the body
// with "\n" and "\t" escaped. The first line is the search through ruvo
// (stage 0), the others are the engine requests, stages counted from 1.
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
  int stage = 0;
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

// Sets the handle up for one request; the header list is the caller's to free once it ran.
curl_slist* Prepare(CURL* c, const Call& call) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (call.auth != "-") headers = curl_slist_append(headers, ("Authorization: " + call.auth).c_str());
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  return headers;
}

bool Succeeded(CURL* c, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status < 300;
}

// Runs one request on the handle; false on a transport error or a status of 300 or more.
bool Run(CURL* c, const Call& call) {
  curl_slist* headers = Prepare(c, call);
  const bool ok = Succeeded(c, curl_easy_perform(c));
  curl_slist_free_all(headers);
  return ok;
}

// Runs the calls at once, calls[i] on handles[i]; false if any of them failed.
bool RunAtOnce(CURLM* multi, const std::vector<CURL*>& handles, const std::vector<const Call*>& calls) {
  std::vector<curl_slist*> headers;
  for (size_t i = 0; i < calls.size(); i++) {
    headers.push_back(Prepare(handles[i], *calls[i]));
    curl_multi_add_handle(multi, handles[i]);
  }
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  bool ok = running == 0;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && !Succeeded(msg->easy_handle, msg->data.result)) ok = false;
  }
  for (size_t i = 0; i < calls.size(); i++) {
    curl_multi_remove_handle(multi, handles[i]);
    curl_slist_free_all(headers[i]);
  }
  return ok;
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
    for (int k = 0; k < 4; k++) {
      const size_t tab = line.find('\t', from);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (f.size() != 4) continue;
    calls.push_back({std::atoi(f[0].c_str()), f[1], f[2], f[3], Unescape(line.substr(from))});
  }
  if (calls.size() < 2) {
    std::cerr << "search_bench_client: the file needs the search and at least one engine request\n";
    return 1;
  }
  // The engine requests by stage, each on a handle of its own for the staged replay.
  std::vector<std::vector<const Call*>> stages;
  for (size_t k = 1; k < calls.size(); k++) {
    const size_t stage = static_cast<size_t>(std::max(1, calls[k].stage));
    if (stages.size() < stage) stages.resize(stage);
    stages[stage - 1].push_back(&calls[k]);
  }
  std::erase_if(stages, [](const auto& s) { return s.empty(); });
  const int rounds = std::max(1, std::atoi(argv[2]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto newHandle = [] {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    return c;
  };
  CURL* c = newHandle();
  CURLM* multi = curl_multi_init();
  std::vector<std::vector<CURL*>> stageHandles;
  for (const auto& stage : stages) {
    stageHandles.emplace_back();
    for (size_t i = 0; i < stage.size(); i++) stageHandles.back().push_back(newHandle());
  }
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> viaRuvo, inSequence, inStages;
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
    for (size_t s = 0; s < stages.size(); s++) {
      if (!RunAtOnce(multi, stageHandles[s], stages[s])) {
        std::cerr << "search_bench_client: a request of engine stage " << s + 1 << " failed\n";
        return 1;
      }
    }
    auto t3 = Clock::now();
    if (i < 0) continue;
    viaRuvo.push_back(ms(t1 - t0));
    inSequence.push_back(ms(t2 - t1));
    inStages.push_back(ms(t3 - t2));
  }
  for (auto& stage : stageHandles) {
    for (CURL* h : stage) curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  curl_easy_cleanup(c);
  const double p50r = Percentile(viaRuvo, 0.5), p99r = Percentile(viaRuvo, 0.99);
  const double p50s = Percentile(inStages, 0.5), p99s = Percentile(inStages, 0.99);
  std::printf("engine requests per search: %zu, in %zu stages\n", calls.size() - 1, stages.size());
  std::printf("ruvo:                    p50 %.3f ms  p99 %.3f ms\n", p50r, p99r);
  std::printf("direct, one after other: p50 %.3f ms  p99 %.3f ms\n", Percentile(inSequence, 0.5),
              Percentile(inSequence, 0.99));
  std::printf("direct, in ruvo's stages: p50 %.3f ms  p99 %.3f ms\n", p50s, p99s);
  std::printf("overhead over the staged replay: p50 %.3f ms (target: at most 1 ms), p99 %.3f ms\n", p50r - p50s,
              p99r - p99s);
  // Each round's own difference, so that the engine's slower and faster spells cancel out.
  std::vector<double> perRound;
  for (size_t i = 0; i < viaRuvo.size(); i++) perRound.push_back(viaRuvo[i] - inStages[i]);
  std::printf("overhead per round (ruvo - the same round's staged replay): median %.3f ms\n",
              Percentile(perRound, 0.5));
  return 0;
}
