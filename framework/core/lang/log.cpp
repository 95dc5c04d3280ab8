// The logging core: a bounded queue drained by one delivery thread into the
// current sink. A call that finds the queue full delivers the queue itself.
#include "framework/core/lang/log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "framework/core/lang/console.h"

namespace framework::core::lang::log {

namespace {

constexpr size_t kQueueLimit = 10000;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class ConsoleSinkImpl final : public Sink {
 public:
  void Write(const Record& r) override { WriteConsole(FormatDefault(r)); }
};

class Logger {
 public:
  Logger() : sink_(ConsoleSink()) {}

  void Submit(Record r) {
    std::unique_lock lock(mu_);
    if (stopped_) return;  // a closed logger drops messages
    if (queue_.size() >= kQueueLimit) {
      const size_t queued = queue_.size();
      lock.unlock();
      WriteConsole("log queue overflow: " + std::to_string(queued) +
                   " messages queued, delivering them on the calling thread\n");
      InTurn([this](std::deque<Record>& batch) { WriteAll(batch); });
      lock.lock();
      if (stopped_) return;
    }
    queue_.push_back(std::move(r));
    // While Shutdown runs, its last delivery writes what is queued.
    bool deliverHere = false;
    if (!started_ && !stopping_) {
      started_ = true;
      try {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      } catch (const std::system_error&) {
        // No thread to be had: this caller delivers, and a later record
        // tries again.
        started_ = false;
        deliverHere = true;
      }
    }
    lock.unlock();
    if (deliverHere) {
      InTurn([this](std::deque<Record>& batch) { WriteAll(batch); });
    } else {
      wake_.notify_one();
    }
  }

  // Delivers the queue on the calling thread, after any delivery in progress.
  void Flush() {
    InTurn([this](std::deque<Record>& batch) {
      WriteAll(batch);
      if (sink_) SafeFlush(*sink_);
    });
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    Flush();
  }

  void SetSink(std::shared_ptr<Sink> sink) {
    // What is queued goes to the sink it was logged under.
    InTurn([&](std::deque<Record>& batch) {
      WriteAll(batch);
      if (sink_) SafeFlush(*sink_);
      sink_ = std::move(sink);
    });
  }

 private:
  static void SafeWrite(Sink& sink, const Record& r) {
    try {
      sink.Write(r);
    } catch (...) {
      // A failing receiver loses the line; logging goes on.
    }
  }
  static void SafeFlush(Sink& sink) {
    try {
      sink.Flush();
    } catch (...) {
    }
  }

  // Takes the queue and runs `fn` on it once every batch taken before has
  // been handled, so lines reach the sink in the order they were queued and
  // only one thread (delivery thread or an overflowing caller) uses the sink.
  template <class F>
  void InTurn(F&& fn) {
    std::deque<Record> batch;
    std::unique_lock lock(mu_);
    batch.swap(queue_);
    const uint64_t mine = next_turn_++;
    turn_cv_.wait(lock, [&] { return turn_ == mine; });
    lock.unlock();
    fn(batch);
    lock.lock();
    ++turn_;
    lock.unlock();
    turn_cv_.notify_all();
  }

  // Called in turn.
  void WriteAll(const std::deque<Record>& batch) {
    if (!sink_) return;
    for (const Record& r : batch) SafeWrite(*sink_, r);
  }

  // Delivers until asked to stop with nothing queued.
  void Run(std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
      }
      InTurn([this](std::deque<Record>& batch) { WriteAll(batch); });
    }
  }

  std::mutex mu_;  // queue, turns and state flags
  std::condition_variable_any wake_;
  std::condition_variable turn_cv_;
  std::deque<Record> queue_;
  uint64_t next_turn_ = 0, turn_ = 0;
  bool started_ = false, stopping_ = false, stopped_ = false;
  std::jthread thread_;
  std::shared_ptr<Sink> sink_;  // used in turn only
};

Logger& TheLogger() {
  // Never destroyed, so records logged during static destruction are dropped
  // safely; the stopper writes what is queued and joins the thread at exit.
  static Logger* logger = new Logger;
  static struct Stopper {
    ~Stopper() { logger->Shutdown(); }
  } stopper;
  return *logger;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Critical: return "critical";
    case Level::Off: return "off";
  }
  return "trace";
}

std::string_view LevelShortName(Level l) {
  switch (l) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Critical: return "CRT";
    case Level::Off: return "OFF";
  }
  return "TRC";
}

bool ParseLevel(std::string_view text, Level& out) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
      {"critical", Level::Critical}, {"off", Level::Off},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string FormatDefault(const Record& r) {
  std::string line;
  line.reserve(r.message.size() + 48);
  line += '[';
  line += FormatTime(r.time, "01-02 15:04:05", LocalUtcOffset(r.time));
  line += "] [";
  line += LevelShortName(r.level);
  line += "] [";
  line += BaseName(r.file ? r.file : "");
  line += ':';
  line += std::to_string(r.line);
  line += "] ";
  line += r.message;
  line += '\n';
  return line;
}

std::shared_ptr<Sink> ConsoleSink() { return std::make_shared<ConsoleSinkImpl>(); }

void SetLevel(Level l) { LevelWord().store(static_cast<uint8_t>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(LevelWord().load(std::memory_order_relaxed)); }
void SetSink(std::shared_ptr<Sink> sink) { TheLogger().SetSink(std::move(sink)); }
void Submit(Record r) { TheLogger().Submit(std::move(r)); }
void Flush() { TheLogger().Flush(); }
void Shutdown() { TheLogger().Shutdown(); }

}  // namespace framework::core::lang::log
