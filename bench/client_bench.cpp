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
// hits both sides alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/lib/briskhttp/client.h"

namespace brisk = framework::lib::briskhttp;
namespace fs = std::filesystem;
namespace lang = framework::core::lang;

// Heap allocations of the calling thread, counted by the operator new
// below (libcurl allocates with malloc and is not counted).
thread_local long tAllocs = 0;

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

namespace {

constexpr const char* kBody = "hello from nginx, a small keep-alive body";

volatile sig_atomic_t gNginxPgid = 0;
std::string gDir;
std::string gURL;

void killNginx() {
  const pid_t pg = gNginxPgid;
  if (pg > 0) {
    gNginxPgid = 0;
    ::kill(-pg, SIGKILL);
    while (::waitpid(pg, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void onSignal(int sig) {
  const pid_t pg = gNginxPgid;
  if (pg > 0) ::kill(-pg, SIGKILL);  // async-signal-safe
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  ::close(fd);
  return ntohs(in.sin_port);
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
  ::close(fd);
  return ok;
}

bool startNginx() {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "client_bench: /usr/sbin/nginx not found (install nginx-light)\n");
    return false;
  }
  char tmpl[] = "/tmp/client_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  gDir = tmpl;
  fs::create_directories(gDir + "/logs");
  const char* w = std::getenv("CLIENT_BENCH_NGINX_WORKERS");
  const std::string workers = w != nullptr && *w != '\0' ? w : "4";
  const int port = freePort();
  std::ofstream(gDir + "/nginx.conf")
      << "daemon off; worker_processes " << workers << "; pid " << gDir << "/nginx.pid; error_log " << gDir
      << "/logs/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; keepalive_requests 100000000; keepalive_timeout 60s;\n"
      << " client_body_temp_path " << gDir << "; proxy_temp_path " << gDir << "; fastcgi_temp_path " << gDir
      << "; uwsgi_temp_path " << gDir << "; scgi_temp_path " << gDir << ";\n"
      << " server { listen 127.0.0.1:" << port << " reuseport; location / { return 200 \"" << kBody
      << "\"; } } }\n";

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/sbin/nginx", "nginx", "-p", gDir.c_str(), "-c", (gDir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we may kill it
  gNginxPgid = pid;
  std::atexit(killNginx);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) ::signal(sig, onSignal);
  gURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 200; ++i) {
    if (canConnect(port)) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      gNginxPgid = 0;
      std::fprintf(stderr, "client_bench: nginx exited at start (see %s/logs/error.log)\n", gDir.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "client_bench: nginx did not start listening\n");
  return false;
}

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

BENCHMARK(BM_KeepAliveGET_Brisk)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeepAliveGET_BriskLIFO)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeepAliveGET_Curl)->Threads(1)->Threads(8)->UseRealTime();

// Console output as usual, plus the req/s of each repetition kept for the
// summary: the median of each side and the ratio of the medians.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("req/s");
      if (it == r.counters.end()) continue;
      const std::string& fn = r.run_name.function_name;
      auto& side = fn.find("BriskLIFO") != std::string::npos ? lifo_ : fn.find("Brisk") != std::string::npos ? brisk_ : curl_;
      side[r.threads].push_back(it->second.value);
    }
  }
  void PrintRatios() const {
    std::printf("\nmedians of the repetitions (requests/s)\n%-8s %12s %12s %12s %8s %8s\n", "threads", "brisk FIFO",
                "brisk LIFO", "libcurl", "FIFO/c", "LIFO/c");
    for (const auto& [threads, runs] : curl_) {
      const double c = median(runs);
      auto f = brisk_.find(threads);
      auto l = lifo_.find(threads);
      const double b = f == brisk_.end() ? 0 : median(f->second);
      const double bl = l == lifo_.end() ? 0 : median(l->second);
      if (c <= 0) continue;
      std::printf("%-8d %12.0f %12.0f %12.0f %7.2fx %7.2fx\n", threads, b, bl, c, b / c, bl / c);
    }
  }

 private:
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<int, std::vector<double>> brisk_, lifo_, curl_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that make one run comparable on a busy machine: several short
  // repetitions of each side, interleaved at random.
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=1";
  if (!given("--benchmark_repetitions")) args.push_back(reps.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(mix.data());
  if (!given("--benchmark_min_time")) args.push_back(minTime.data());
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!startNginx()) {
    killNginx();
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 0;
  {
    brisk::Client client, clientLIFO;
    clientLIFO.ConnPoolStrategy = brisk::LIFO;
    gClient = &client;
    gClientLIFO = &clientLIFO;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    gClient = gClientLIFO = nullptr;
  }
  curl_global_cleanup();
  killNginx();
  std::error_code ec;
  fs::remove_all(gDir, ec);
  benchmark::Shutdown();
  return rc;
}
