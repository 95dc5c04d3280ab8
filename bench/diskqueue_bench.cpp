// Put throughput of one disk queue beside raw write(2) of the same framed
// records (4-byte big-endian length and payload, one write per record) from
// the same number of threads into one O_APPEND file, in the same directory.
// Rows: 1 and 8 producers, 1 KiB and 4 KiB records; items/s per row. Each
// row starts from an empty directory; flushes follow the queue's defaults.
// The Push rows go through the disk-queue module's backend (default
// settings, the queue opened on first use, the size check).
//
//   build-release/bench/diskqueue_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace fs = std::filesystem;
namespace dq = framework::modules::queue::disk_queue;

namespace {

constexpr int kRecordsPerIteration = 8000;

std::string FreshDir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / "diskqueue_bench" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

template <class Fn>
void RunThreads(int threads, Fn fn) {
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { fn(t, kRecordsPerIteration / threads); });
}

void UseMemoryStore() {
  static const bool registered = [] {
    framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    return true;
  }();
  (void)registered;
}

void BM_DiskQueuePut(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string payload(static_cast<size_t>(state.range(1)), 'x');
  const std::string dir = FreshDir("queue");
  dq::SetDataDir(dir);
  UseMemoryStore();
  fs::create_directories(dq::GetDataPath("bench"));
  auto q = *dq::NewDiskQueueByConfig("bench", dq::GetDataPath("bench"), std::make_shared<dq::DiskQueueConfig>());
  for (auto _ : state) {
    RunThreads(threads, [&](int, int n) {
      for (int i = 0; i < n; ++i) {
        if (q->Put(payload).Error) std::abort();
      }
    });
  }
  (void)q->Close();
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRecordsPerIteration * static_cast<int64_t>(payload.size() + 4));
  fs::remove_all(dir);
}

void BM_DiskQueueModulePush(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string payload(static_cast<size_t>(state.range(1)), 'x');
  const std::string dir = FreshDir("module");
  dq::SetDataDir(dir);
  UseMemoryStore();
  dq::DiskQueue backend(std::make_shared<dq::DiskQueueConfig>());
  for (auto _ : state) {
    RunThreads(threads, [&](int, int n) {
      for (int i = 0; i < n; ++i) {
        if (backend.Push("bench", payload)) std::abort();
      }
    });
  }
  (void)backend.Close();
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRecordsPerIteration * static_cast<int64_t>(payload.size() + 4));
  fs::remove_all(dir);
}

void BM_RawWrite(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  std::string record(size + 4, 'x');
  record[0] = static_cast<char>(size >> 24);
  record[1] = static_cast<char>(size >> 16);
  record[2] = static_cast<char>(size >> 8);
  record[3] = static_cast<char>(size);
  const std::string dir = FreshDir("raw");
  const int fd = ::open((dir + "/000000000.dat").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (auto _ : state) {
    RunThreads(threads, [&](int, int n) {
      for (int i = 0; i < n; ++i) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
      }
    });
  }
  ::fsync(fd);
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRecordsPerIteration * static_cast<int64_t>(size + 4));
  fs::remove_all(dir);
}

void Rows(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 8}) {
    for (int size : {1024, 4096}) b->Args({threads, size});
  }
  b->ArgNames({"producers", "bytes"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
}

}  // namespace

BENCHMARK(BM_DiskQueuePut)->Apply(Rows);
BENCHMARK(BM_DiskQueueModulePush)->Apply(Rows);
BENCHMARK(BM_RawWrite)->Apply(Rows);

BENCHMARK_MAIN();
