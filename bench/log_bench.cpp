// 8 threads each logging 1 000 000 formatted lines to a rotating file, once
// through the process logger (lang's queue and delivery thread, a Logger
// with one file receiver over a RotateWriter) and once through spdlog's
// asynchronous logger with its rotating file sink, on the same line pattern.
// Both keep every backup, so after each run the lines of all files are
// counted: every (worker, line) pair must appear exactly once and every line
// must be whole.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/logging/logger/logger.h"
#include "framework/core/rotate/rotate_writer.h"

namespace fs = std::filesystem;
namespace lang = framework::core::lang;
namespace logger = framework::core::logging::logger;
namespace rotate = framework::core::rotate;

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 1000000;
constexpr size_t kMaxFileMiB = 100;

std::string FreshDir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Checks that every file line reads "... worker K line I value 3.25" and that
// each pair appears once. Returns an empty text when all is well.
std::string VerifyLines(const std::string& dir) {
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLinesPerThread));
  int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("] worker ");
      int k = -1, i = -1;
      char tail[16] = {};
      if (at == std::string::npos ||
          std::sscanf(line.c_str() + at, "] worker %d line %d value %15s", &k, &i, tail) != 3 ||
          std::string(tail) != "3.25" || !line.ends_with(" value 3.25") || k < 0 || k >= kThreads || i < 0 ||
          i >= kLinesPerThread) {
        return "torn or foreign line in " + entry.path().filename().string() + ": " + line.substr(0, 120);
      }
      if (seen[k][i]) return "duplicate line: " + line;
      seen[k][i] = true;
      ++total;
    }
  }
  if (total != int64_t{kThreads} * kLinesPerThread) {
    return "lines lost: " + std::to_string(total) + " of " + std::to_string(int64_t{kThreads} * kLinesPerThread);
  }
  return "";
}

void BM_RuvoRotatingFile(benchmark::State& state) {
  const std::string dir = FreshDir("ruvo_log_bench");
  auto writer = rotate::GetFileHandler(dir + "/app.log", /*compress=*/false, /*maxAge=*/0, /*maxBackups=*/0,
                                       kMaxFileMiB);
  auto format = logger::Formatter::New(logger::kDefaultFormat);
  auto sink = std::make_shared<logger::Logger>(
      *format, std::vector<logger::Logger::Entry>{
                   {"file", logger::NewFileReceiver(std::make_shared<logger::RotateFileWriter>(writer),
                                                    logger::Level::Info)}});
  lang::log::SetLevel(lang::log::Level::Info);
  lang::log::SetSink(sink);
  for (auto _ : state) {
    {
      std::vector<std::jthread> threads;
      for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([k] {
          for (int i = 0; i < kLinesPerThread; ++i) LOG_INFOF("worker %d line %d value %v", k, i, 3.25);
        });
      }
    }
    lang::log::Flush();  // every line is in the file before the clock stops
  }
  lang::log::SetSink(lang::log::ConsoleSink());
  writer->Close();
  state.counters["lines/s"] = benchmark::Counter(double{kThreads} * kLinesPerThread, benchmark::Counter::kIsRate);
  if (std::string err = VerifyLines(dir); !err.empty()) state.SkipWithError(err.c_str());
  fs::remove_all(dir);
}

void BM_SpdlogAsyncRotatingFile(benchmark::State& state) {
  const std::string dir = FreshDir("spdlog_log_bench");
  for (auto _ : state) {
    {
      auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/app.log",
                                                                         kMaxFileMiB * 1024 * 1024, 50);
      auto log = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
      log->set_pattern("[%m-%d %H:%M:%S] [%l] [%s:%#] %v");
      {
        std::vector<std::jthread> threads;
        for (int k = 0; k < kThreads; ++k) {
          threads.emplace_back([k, &log] {
            for (int i = 0; i < kLinesPerThread; ++i) {
              log->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                       "worker {} line {} value {}", k, i, 3.25);
            }
          });
        }
      }
      // Dropping the logger and the pool drains the queue and joins its thread.
      log.reset();
      pool.reset();
    }
  }
  state.counters["lines/s"] = benchmark::Counter(double{kThreads} * kLinesPerThread, benchmark::Counter::kIsRate);
  if (std::string err = VerifyLines(dir); !err.empty()) state.SkipWithError(err.c_str());
  fs::remove_all(dir);
}

BENCHMARK(BM_RuvoRotatingFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogAsyncRotatingFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
