// Put throughput of one disk queue beside raw write(2) of the same framed
// records (4-byte big-endian length and payload, one write per record) from
// the same number of threads into one O_APPEND file, in the same directory.
// Rows: 1 and 8 producers, 1 KiB and 4 KiB records; records/s per row. Each
// measurement starts from an empty directory; flushes follow the queue's
// defaults. The Push rows go through the disk-queue module's backend
// (default settings, the queue opened on first use, the size check).
// Each pair runs in interleaved rounds (see rounds.h) and reports medians.
//
//   build/bench/diskqueue_bench [--rounds=N] [--records=N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rounds.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace fs = std::filesystem;
namespace dq = framework::modules::queue::disk_queue;

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  int producers;
  size_t bytes;
};

enum class Side { kPut, kPush, kRaw };

std::string FreshDir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / "diskqueue_bench" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void UseMemoryStore() {
  static const bool registered = [] {
    framework::core::kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    return true;
  }();
  (void)registered;
}

// Runs `producers` threads, each calling put(i) for its share of `records`;
// records/s from the first start to the last end.
template <class Put>
double Timed(int producers, int records, Put put) {
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < producers; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < records / producers; ++i) put();
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return (records / producers) * producers / seconds;
}

double MeasurePut(const Row& row, int records) {
  const std::string payload(row.bytes, 'x');
  const std::string dir = FreshDir("queue");
  dq::SetDataDir(dir);
  UseMemoryStore();
  fs::create_directories(dq::GetDataPath("bench"));
  auto q = *dq::NewDiskQueueByConfig("bench", dq::GetDataPath("bench"), std::make_shared<dq::DiskQueueConfig>());
  const double rate = Timed(row.producers, records, [&] {
    if (!q->Put(payload)) std::abort();
  });
  (void)q->Close();
  fs::remove_all(dir);
  return rate;
}

double MeasurePush(const Row& row, int records) {
  const std::string payload(row.bytes, 'x');
  const std::string dir = FreshDir("module");
  dq::SetDataDir(dir);
  UseMemoryStore();
  double rate = 0;
  {
    dq::DiskQueue backend(std::make_shared<dq::DiskQueueConfig>());
    rate = Timed(row.producers, records, [&] {
      if (backend.Push("bench", payload)) std::abort();
    });
    (void)backend.Close();
  }
  fs::remove_all(dir);
  return rate;
}

double MeasureRaw(const Row& row, int records) {
  std::string record(row.bytes + 4, 'x');
  for (int k = 0; k < 4; ++k) record[k] = static_cast<char>(row.bytes >> (24 - 8 * k));
  const std::string dir = FreshDir("raw");
  const int fd = ::open((dir + "/000000000.dat").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const double rate = Timed(row.producers, records, [&] {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
  });
  ::fsync(fd);
  ::close(fd);
  fs::remove_all(dir);
  return rate;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int records = 80000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--records=")) {
      records = std::atoi(argv[i] + 10);
    } else {
      rounds = 0;
    }
  }
  if (rounds < 1 || records < 8) {
    std::fprintf(stderr, "usage: diskqueue_bench [--rounds=N] [--records=N]\n");
    return 2;
  }
  std::printf("Disk queue: %d records per measurement into %s, load average %s at the start.\n", records,
              (fs::temp_directory_path() / "diskqueue_bench").c_str(), LoadAverage().c_str());
  std::printf("Median records/s over %d rounds (the side going first alternates); peer: raw write(2) of the same "
              "framed records, one write per record.\n\n",
              rounds);
  std::printf("%-30s %10s %10s %10s   %s\n", "pair (k records/s)", "ours", "raw", "ours/raw", "rounds (ours/raw)");
  for (const Side side : {Side::kPut, Side::kPush}) {
    for (const Row row : {Row{1, 1024}, Row{1, 4096}, Row{8, 1024}, Row{8, 4096}}) {
      const bench::PairResult r = bench::RunPair(rounds, [&](bool ours) {
        if (!ours) return MeasureRaw(row, records) / 1000;
        return (side == Side::kPut ? MeasurePut(row, records) : MeasurePush(row, records)) / 1000;
      });
      char label[64];
      std::snprintf(label, sizeof label, "%s, %d producer%s, %zu B", side == Side::kPut ? "Put" : "Push",
                    row.producers, row.producers == 1 ? "" : "s", row.bytes);
      const double ours = bench::Median(r.ours), raw = bench::Median(r.peer);
      std::printf("%-30s %10.0f %10.0f %9.2fx   %s\n", label, ours, raw, ours / raw,
                  bench::Rounds(r, "%.0f/%.0f").c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nload average %s at the end.\n", LoadAverage().c_str());
  return 0;
}
