// File: nginx_peer.h
// What the benchmarks that measure against nginx share: starting nginx
// (nginx-light) on a free loopback port with a generated configuration in a
// temporary directory, in its own process group with stdio on /dev/null,
// killed at exit, on SIGINT, SIGTERM and on a crash; and a console reporter
// that keeps each repetition's "req/s" per side and thread count, so a
// benchmark can print the medians and their ratio.
//
//   const int port = benchpeer::StartNginx("my_bench", "4", "location / { return 200 \"hi\"; }");
//   if (port == 0) return 1;
//   if (!benchpeer::InitComparable(argc, argv)) return 1;
//   benchpeer::RateReporter reporter([](const std::string& fn) { return fn.find("Ours") ? "peer" : "ours"; });
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   double ours = reporter.Median("ours", 8);
//   benchpeer::StopNginx();
//
// One nginx per process; not thread-safe (start and stop from main).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace benchpeer {

namespace internal {
inline volatile sig_atomic_t gNginxPgid = 0;
inline std::string gDir;

inline void onSignal(int sig) {
  const pid_t pg = gNginxPgid;
  if (pg > 0) ::kill(-pg, SIGKILL);  // async-signal-safe
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline int freePort() {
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

inline bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
  ::close(fd);
  return ok;
}
}  // namespace internal

// Kills nginx's process group and removes its directory; safe to call twice.
inline void StopNginx() {
  const pid_t pg = internal::gNginxPgid;
  if (pg > 0) {
    internal::gNginxPgid = 0;
    ::kill(-pg, SIGKILL);
    while (::waitpid(pg, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!internal::gDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(internal::gDir, ec);
    internal::gDir.clear();
  }
}

// The temporary directory of the running nginx.
inline const std::string& NginxDir() { return internal::gDir; }

// Starts nginx with `workers` worker processes and `serverBody` inside its
// server block ("{dir}" there stands for its directory), after writing
// `files` (name to content) into the directory. Answers the port, 0 when
// nginx could not be started (the reason on stderr).
inline int StartNginx(const std::string& tag, const std::string& workers, std::string serverBody,
                      const std::map<std::string, std::string>& files = {}) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "%s: /usr/sbin/nginx not found (install nginx-light)\n", tag.c_str());
    return 0;
  }
  std::string tmpl = "/tmp/" + tag + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 0;
  const std::string dir = tmpl;
  internal::gDir = dir;
  std::filesystem::create_directories(dir + "/logs");
  for (const auto& [name, content] : files) std::ofstream(dir + "/" + name, std::ios::binary) << content;
  for (size_t at; (at = serverBody.find("{dir}")) != std::string::npos;) serverBody.replace(at, 5, dir);
  const int port = internal::freePort();
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; worker_processes " << workers << "; pid " << dir << "/nginx.pid; error_log " << dir
      << "/logs/error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; keepalive_requests 100000000; keepalive_timeout 60s;\n"
      << " client_body_temp_path " << dir << "; proxy_temp_path " << dir << "; fastcgi_temp_path " << dir
      << "; uwsgi_temp_path " << dir << "; scgi_temp_path " << dir << ";\n"
      << " server { listen 127.0.0.1:" << port << " reuseport; " << serverBody << " } }\n";

  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we may kill it
  internal::gNginxPgid = pid;
  std::atexit(StopNginx);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) ::signal(sig, internal::onSignal);
  for (int i = 0; i < 200; ++i) {
    if (internal::canConnect(port)) return port;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      internal::gNginxPgid = 0;
      std::fprintf(stderr, "%s: nginx exited at start (see %s/logs/error.log)\n", tag.c_str(), dir.c_str());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "%s: nginx did not start listening\n", tag.c_str());
  return 0;
}

// Console output as usual, plus the "req/s" of each repetition, kept per
// side (named by `sideOf` from the benchmark's function name) and threads.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::function<std::string(const std::string& function)> sideOf)
      : sideOf_(std::move(sideOf)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("req/s");
      if (it == r.counters.end()) continue;
      rates_[sideOf_(r.run_name.function_name)][static_cast<int>(r.threads)].push_back(it->second.value);
    }
  }
  // The median req/s of a side at a thread count; 0 when it has none.
  double Median(const std::string& side, int threads) const {
    auto s = rates_.find(side);
    if (s == rates_.end()) return 0;
    auto t = s->second.find(threads);
    if (t == s->second.end() || t->second.empty()) return 0;
    std::vector<double> v = t->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  // The thread counts a side was measured at, in ascending order.
  std::vector<int> Threads(const std::string& side) const {
    std::vector<int> out;
    if (auto s = rates_.find(side); s != rates_.end()) {
      for (const auto& [threads, runs] : s->second) out.push_back(threads);
    }
    return out;
  }

 private:
  std::function<std::string(const std::string&)> sideOf_;
  std::map<std::string, std::map<int, std::vector<double>>> rates_;
};

// Initializes Google Benchmark with the defaults that make one run
// comparable on a busy machine (five short repetitions of each side,
// interleaved at random) unless the command line gives its own. False when
// the command line has arguments Benchmark does not know.
inline bool InitComparable(int argc, char** argv) {
  static std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true",
                     minTime = "--benchmark_min_time=1";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  if (!given("--benchmark_repetitions")) args.push_back(reps.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(mix.data());
  if (!given("--benchmark_min_time")) args.push_back(minTime.data());
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace benchpeer
