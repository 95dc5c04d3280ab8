// Logging throughput, side by side with spdlog on the same work: T threads
// (8) log formatted lines ("worker K line I value 3.25") at info level to a
// rotating file (100 MiB files, every backup kept, no compression), in the
// same line layout on both sides ("[01-02 15:04:05] [INF] [file:line]
// message"). Ours is the process logger as a user gets it: lang's queue and
// delivery thread into a Logger with one file receiver over a RotateWriter.
//
// Two pairs, each in interleaved rounds (see rounds.h), medians reported:
//   - sync: against spdlog's synchronous logger on its rotating file sink.
//     Every thread logs its L lines at once; a side's time runs until every
//     line is in the files. Ours has its callers deliver the queue when they
//     find 10000 records queued (the "log queue overflow" notices on stdout,
//     counted per round).
//   - async: against spdlog's asynchronous logger with the same queue bound
//     (10000 records; callers wait when it is full). The threads log in
//     bursts that fit in both queues, the logger drains between bursts, and
//     only the time the callers spend in their log calls counts: what an
//     asynchronous logger costs the code that logs. No caller may deliver
//     (our notices must read 0).
// After each run the files are read back: every (worker, line) pair must
// appear exactly once, whole, in the shared layout, and each worker's lines
// in the order it logged them.
//
//   build/bench/log_bench [--rounds=N] [--threads=T] [--lines=L] [--bursts=B] [--burst-lines=L]
//   build/bench/log_bench --loop=ours|spdlog-sync|spdlog-async[:bursts] [--no-check] [options]
//       one side once, for a profiler (--no-check: the files are not read back)
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rounds.h"
#include "framework/core/lang/log.h"
#include "framework/core/logging/logger/logger.h"
#include "framework/core/rotate/rotate_writer.h"

namespace fs = std::filesystem;
namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;
namespace rotate = framework::core::rotate;

namespace {

constexpr int64_t kMaxFileMiB = 100;
constexpr size_t kPeerQueue = 10000;  // our queue bound, given to spdlog's async logger too

struct Options {
  int rounds = 5;
  int threads = 8;
  int64_t lines = 1000000;  // per thread, synchronous pair
  int bursts = 200;         // asynchronous pair
  int64_t burst_lines = 1000;
  std::string loop;
  bool check = true;
};

std::string FreshDir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// ---- checking the files ----------------------------------------------------

bool Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Reads a decimal number at `at`, moving `at` past it; -1 when there is none.
int64_t Number(std::string_view s, size_t& at) {
  int64_t v = 0;
  const size_t start = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 12) v = v * 10 + (s[at++] - '0');
  return at == start ? -1 : v;
}

bool Literal(std::string_view s, size_t& at, std::string_view lit) {
  if (s.substr(at, lit.size()) != lit) return false;
  at += lit.size();
  return true;
}

// Parses "[MM-DD HH:MM:SS] [INF] [log_bench.cpp:N] worker K line I value 3.25".
bool ParseLine(std::string_view s, int64_t& k, int64_t& i) {
  if (s.size() < 17 || s[0] != '[' || !Digits(s, 1, 2) || s[3] != '-' || !Digits(s, 4, 2) || s[6] != ' ' ||
      !Digits(s, 7, 2) || s[9] != ':' || !Digits(s, 10, 2) || s[12] != ':' || !Digits(s, 13, 2)) {
    return false;
  }
  size_t at = 15;
  if (!Literal(s, at, "] [INF] [log_bench.cpp:") || Number(s, at) < 0 || !Literal(s, at, "] worker ")) return false;
  k = Number(s, at);
  if (k < 0 || !Literal(s, at, " line ")) return false;
  i = Number(s, at);
  return i >= 0 && Literal(s, at, " value 3.25") && at == s.size();
}

// The files of a run oldest first: ours are app-<time stamp>.log backups
// (their names sort by time) then app.log; spdlog's are app.N.log, the
// highest N oldest, then app.log.
std::vector<fs::path> OldestFirst(const std::string& dir) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string key;
    if (name == "app.log") {
      key = "~";  // sorts last
    } else if (name.starts_with("app.")) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "1%020lld", 100000000000LL - std::atoll(name.c_str() + 4));
      key = buf;
    } else {
      key = "0" + name;
    }
    keyed.emplace_back(key, entry.path());
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<fs::path> out;
  for (auto& [key, path] : keyed) out.push_back(path);
  return out;
}

// Empty when every line is there once, whole and in its worker's order.
std::string VerifyLines(const std::string& dir, int threads, int64_t lines) {
  std::vector<int64_t> next(static_cast<size_t>(threads), 0);
  std::string data;
  for (const fs::path& path : OldestFirst(dir)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path.string();
    data.resize(static_cast<size_t>(fs::file_size(path)));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != data.size()) return "short read of " + path.string();
    if (!data.empty() && data.back() != '\n') return "unterminated last line in " + path.filename().string();
    std::string_view rest = data;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      int64_t k = -1, i = -1;
      if (!ParseLine(line, k, i) || k >= threads || i >= lines) {
        return "torn or foreign line in " + path.filename().string() + ": " + std::string(line.substr(0, 120));
      }
      if (i != next[static_cast<size_t>(k)]) {
        return "worker " + std::to_string(k) + ": line " + std::to_string(i) + " where " +
               std::to_string(next[static_cast<size_t>(k)]) + " was due";
      }
      ++next[static_cast<size_t>(k)];
    }
  }
  for (int k = 0; k < threads; ++k) {
    if (next[static_cast<size_t>(k)] != lines) {
      return "worker " + std::to_string(k) + ": " + std::to_string(next[static_cast<size_t>(k)]) + " of " +
             std::to_string(lines) + " lines";
    }
  }
  return "";
}

// ---- the sides ---------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Standard output goes to a file while it lives; Count() then counts the
// lines of the file that start with a text.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() {
    Restore();
    ::unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int64_t Count(std::string_view what) const {
    std::FILE* f = std::fopen(path_.c_str(), "r");
    if (!f) return -1;
    int64_t n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) n += std::string_view(line).starts_with(what) ? 1 : 0;
    std::fclose(f);
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// One logger under test, set up to write to `dir`/app.log.
class Side {
 public:
  virtual ~Side() = default;
  // Logs lines [from, from + n) of worker k.
  virtual void Log(int k, int64_t from, int64_t n) = 0;
  // Returns once every line logged so far is in the files.
  virtual void Drain() = 0;
};

class Ours final : public Side {
 public:
  explicit Ours(const std::string& dir)
      : writer_(rotate::GetFileHandler(dir + "/app.log", /*compress=*/false, /*maxAge=*/0, /*maxBackups=*/0,
                                       kMaxFileMiB)) {
    auto format = logger::Formatter::New(logger::kDefaultFormat);
    auto sink = std::make_shared<logger::Logger>(
        *format, std::vector<logger::Logger::Entry>{
                     {"file", logger::NewFileReceiver(std::make_shared<logger::RotateFileWriter>(writer_),
                                                      logger::Level::Info)}});
    lang::log::SetLevel(lang::log::Level::Info);
    lang::log::SetSink(sink);
  }
  ~Ours() override {
    lang::log::SetSink(lang::log::ConsoleSink());
    writer_->Close();
  }
  void Log(int k, int64_t from, int64_t n) override {
    for (int64_t i = from; i < from + n; ++i) LOG_INFOF("worker %d line %d value %v", k, i, 3.25);
  }
  void Drain() override { lang::log::Flush(); }

 private:
  std::shared_ptr<rotate::RotateWriter> writer_;
};

// The three-letter level of our line format ("INF"), which spdlog has no flag for.
class ShortLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "CRT", "OFF"};
    const std::string_view name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ShortLevel>(); }
};

class Spdlog final : public Side {
 public:
  Spdlog(const std::string& dir, bool async) {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/app.log",
                                                                       kMaxFileMiB * 1024 * 1024, 1000);
    if (async) {
      pool_ = std::make_shared<spdlog::details::thread_pool>(kPeerQueue, 1);
      log_ = std::make_shared<spdlog::async_logger>("bench", sink, pool_, spdlog::async_overflow_policy::block);
    } else {
      log_ = std::make_shared<spdlog::logger>("bench", sink);
    }
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<ShortLevel>('*').set_pattern("[%m-%d %H:%M:%S] [%*] [%s:%#] %v");
    log_->set_formatter(std::move(f));
  }
  void Log(int k, int64_t from, int64_t n) override {
    for (int64_t i = from; i < from + n; ++i) {
      log_->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                "worker {} line {} value {}", k, i, 3.25);
    }
  }
  void Drain() override {
    if (!pool_) {
      log_->flush();
      return;
    }
    // The async flush is only queued: wait for the queue to empty, then for
    // the flush behind it.
    log_->flush();
    while (pool_->queue_size() > 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Spdlog() override {
    // Dropping the logger and the pool drains the queue and joins its thread.
    log_.reset();
    pool_.reset();
  }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::logger> log_;
};

enum class SideName { kOurs, kSpdlogSync, kSpdlogAsync };

const char* NameOf(SideName s) {
  return s == SideName::kOurs ? "ours" : s == SideName::kSpdlogSync ? "spdlog-sync" : "spdlog-async";
}

std::unique_ptr<Side> MakeSide(SideName s, const std::string& dir) {
  if (s == SideName::kOurs) return std::make_unique<Ours>(dir);
  return std::make_unique<Spdlog>(dir, s == SideName::kSpdlogAsync);
}

// How the threads log: `bursts` times, every thread logs `lines` lines, and
// the next burst starts once the logger has drained (not timed). One burst
// is a saturating run: then the time runs until everything is in the files.
// With several, only the time the callers spend in their log calls counts.
struct Load {
  int threads = 8;
  int64_t lines = 0;  // per thread and burst
  int bursts = 1;
};

struct Run {
  double rate = 0;        // lines per second
  int64_t overflows = 0;  // our "log queue overflow" notices
};

double Timed(Side& side, const Load& load) {
  if (load.bursts == 1) {
    const auto start = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (int k = 0; k < load.threads; ++k) pool.emplace_back([&, k] { side.Log(k, 0, load.lines); });
    }
    side.Drain();
    return static_cast<double>(load.threads * load.lines) / Seconds(Clock::now() - start);
  }
  std::barrier start(load.threads + 1), done(load.threads + 1);
  std::vector<Clock::duration> busy(static_cast<size_t>(load.threads));
  {
    std::vector<std::jthread> pool;
    for (int k = 0; k < load.threads; ++k) {
      pool.emplace_back([&, k] {
        for (int b = 0; b < load.bursts; ++b) {
          start.arrive_and_wait();
          const auto t0 = Clock::now();
          side.Log(k, b * load.lines, load.lines);
          busy[static_cast<size_t>(k)] += Clock::now() - t0;
          done.arrive_and_wait();
        }
      });
    }
    for (int b = 0; b < load.bursts; ++b) {
      start.arrive_and_wait();
      done.arrive_and_wait();
      side.Drain();
    }
  }
  Clock::duration total{};
  for (const auto& d : busy) total += d;
  // Lines per second of the callers together: each spent total/threads.
  return static_cast<double>(load.threads * load.lines * load.bursts) / (Seconds(total) / load.threads);
}

// One checked run of a side; exits on a broken file.
Run Measure(SideName name, const Load& load, bool check = true) {
  const std::string dir = FreshDir("ruvo_log_bench");
  Run run;
  {
    StdoutCapture capture(dir + ".stdout");
    {
      std::unique_ptr<Side> side = MakeSide(name, dir);
      run.rate = Timed(*side, load);
    }
    capture.Restore();
    run.overflows = capture.Count("log queue overflow");
  }
  if (std::string err = check ? VerifyLines(dir, load.threads, load.lines * load.bursts) : ""; !err.empty()) {
    std::fprintf(stderr, "log_bench: %s: %s\n", NameOf(name), err.c_str());
    std::exit(1);
  }
  fs::remove_all(dir);
  return run;
}

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[128] = {};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
  std::fclose(f);
  std::string s(buf);
  // The three averages only.
  size_t cut = 0;
  for (int fields = 0; cut < s.size() && fields < 3; ++cut) fields += s[cut] == ' ' ? 1 : 0;
  return s.substr(0, cut ? cut - 1 : s.size());
}

void PrintPair(const char* peer, const bench::PairResult& r, const std::vector<int64_t>& overflows) {
  const double ours = bench::Median(r.ours), theirs = bench::Median(r.peer);
  std::string notices;
  for (int64_t n : overflows) notices += (notices.empty() ? "" : " ") + std::to_string(n);
  bench::PairResult k = r;
  for (double& v : k.ours) v /= 1000;
  for (double& v : k.peer) v /= 1000;
  std::printf("%-44s %9.0fk %9.0fk %9.2fx   %s   [%s]\n", peer, ours / 1000, theirs / 1000, ours / theirs,
              bench::Rounds(k, "%.0f/%.0f").c_str(), notices.c_str());
  std::fflush(stdout);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      o.rounds = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--threads=")) {
      o.threads = std::atoi(argv[i] + 10);
    } else if (a.starts_with("--lines=")) {
      o.lines = std::atoll(argv[i] + 8);
    } else if (a.starts_with("--bursts=")) {
      o.bursts = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--burst-lines=")) {
      o.burst_lines = std::atoll(argv[i] + 14);
    } else if (a == "--no-check") {
      o.check = false;
    } else if (a.starts_with("--loop=")) {
      o.loop = std::string(a.substr(7));
    } else if (a.starts_with("--benchmark_")) {
      // Options run.sh hands every benchmark; this one has its own.
    } else {
      return false;
    }
  }
  return o.rounds >= 1 && o.threads >= 1 && o.lines >= 1 && o.bursts >= 1 && o.burst_lines >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: log_bench [--rounds=N] [--threads=T] [--lines=L] [--bursts=B] [--burst-lines=L] "
                 "[--loop=ours|spdlog-sync|spdlog-async[:bursts] [--no-check]]\n");
    return 2;
  }
  const Load saturating{o.threads, o.lines, 1};
  const Load bursts{o.threads, o.burst_lines, o.bursts};
  if (!o.loop.empty()) {
    std::string_view loop = o.loop;
    const bool in_bursts = loop.ends_with(":bursts");
    if (in_bursts) loop.remove_suffix(7);
    const SideName side = loop == "ours" ? SideName::kOurs : loop == "spdlog-sync" ? SideName::kSpdlogSync
                          : loop == "spdlog-async" ? SideName::kSpdlogAsync : static_cast<SideName>(-1);
    if (side != SideName::kOurs && side != SideName::kSpdlogSync && side != SideName::kSpdlogAsync) return 2;
    const Run run = Measure(side, in_bursts ? bursts : saturating, o.check);
    std::printf("%s: %.0f lines/s, %lld overflow notices\n", o.loop.c_str(), run.rate,
                static_cast<long long>(run.overflows));
    return 0;
  }
  if (o.threads * o.burst_lines >= static_cast<int64_t>(kPeerQueue)) {
    std::fprintf(stderr, "log_bench: a burst must fit in the queues: threads x burst-lines < %zu\n", kPeerQueue);
    return 2;
  }
  std::printf("Logging: %d threads log info lines \"worker K line I value 3.25\" in one layout to a rotating file "
              "(100 MiB, backups kept, no compression); load average %s at the start.\n",
              o.threads, LoadAverage().c_str());
  std::printf("Median lines/s over %d rounds (the side going first alternates); ours/peer above 1x: ours is faster.\n"
              "[ ] holds our \"log queue overflow\" notices per round (records the callers delivered themselves).\n",
              o.rounds);
  std::printf("sync: every thread logs its lines at once; lines/s until all are in the files.\n"
              "async: %d bursts, each of %lld lines per thread, %lld in all (below both queues' %zu, so no caller "
              "waits or delivers); lines/s of the time the callers spend in their log calls.\n\n",
              o.bursts, static_cast<long long>(o.burst_lines), static_cast<long long>(o.threads * o.burst_lines),
              kPeerQueue);
  std::printf("%-44s %10s %10s %10s   %s\n", "pair", "ours", "peer", "ours/peer", "rounds (ours/peer k lines/s)");

  auto pair = [&](const char* label, SideName peer, const Load& load) {
    std::vector<int64_t> overflows;
    const bench::PairResult r = bench::RunPair(o.rounds, [&](bool ours) {
      const Run run = Measure(ours ? SideName::kOurs : peer, load);
      if (ours) overflows.push_back(run.overflows);
      return run.rate;
    });
    PrintPair(label, r, overflows);
  };
  char label[96];
  std::snprintf(label, sizeof label, "sync: spdlog logger, %lld lines", static_cast<long long>(o.threads * o.lines));
  pair(label, SideName::kSpdlogSync, saturating);
  std::snprintf(label, sizeof label, "async: spdlog (%zu, block), %lld lines", kPeerQueue,
                static_cast<long long>(o.threads * o.burst_lines * o.bursts));
  pair(label, SideName::kSpdlogAsync, bursts);
  std::printf("\nload average %s at the end.\n", LoadAverage().c_str());
  return 0;
}
