// Keep-alive GETs of a small body from a local nginx: our Client next to
// libcurl (one easy handle reused per thread), at the same concurrency, in
// one run. Each benchmark reports "req/s"; after the run the ratio of ours
// to libcurl's is printed per thread count.
//
// The benchmark starts nginx itself (nginx-light) on a free loopback port
// with a generated configuration in a temporary directory, in its own process
// group with stdio on /dev/null, and kills the group at exit, on SIGINT,
// SIGTERM and on a crash.
//
//   build/bench/client_bench [--benchmark_min_time=2s]
//   CLIENT_BENCH_NGINX_WORKERS=4 (default) sets nginx's worker_processes.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "framework/lib/briskhttp/client.h"

namespace brisk = framework::lib::briskhttp;
namespace fs = std::filesystem;
namespace lang = framework::core::lang;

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

brisk::Client* gClient = nullptr;

void BM_KeepAliveGET_Brisk(benchmark::State& state) {
  brisk::Request req;
  brisk::Response resp;
  for (auto _ : state) {
    req.SetRequestURI(gURL);
    if (lang::error err = gClient->Do(req, resp)) {
      state.SkipWithError(err.Error().c_str());
      break;
    }
    if (resp.StatusCode() != 200 || resp.Body().size() != std::char_traits<char>::length(kBody)) {
      state.SkipWithError("unexpected response");
      break;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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

BENCHMARK(BM_KeepAliveGET_Brisk)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KeepAliveGET_Curl)->Threads(1)->Threads(8)->UseRealTime();

// Console output as usual, plus the req/s of each run kept for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("req/s");
      if (it == r.counters.end()) continue;
      const bool ours = r.run_name.function_name.find("Brisk") != std::string::npos;
      (ours ? brisk_ : curl_)[r.threads] = it->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\n%-8s %14s %14s %8s\n", "threads", "briskhttp/s", "libcurl/s", "ratio");
    for (const auto& [threads, ours] : brisk_) {
      auto it = curl_.find(threads);
      if (it == curl_.end() || it->second <= 0) continue;
      std::printf("%-8d %14.0f %14.0f %7.2fx\n", threads, ours, it->second, ours / it->second);
    }
  }

 private:
  std::map<int, double> brisk_, curl_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!startNginx()) {
    killNginx();
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 0;
  {
    brisk::Client client;
    gClient = &client;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    gClient = nullptr;
  }
  curl_global_cleanup();
  killNginx();
  std::error_code ec;
  fs::remove_all(gDir, ec);
  benchmark::Shutdown();
  return rc;
}
