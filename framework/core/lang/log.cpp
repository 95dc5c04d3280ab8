// The logging core: a bounded queue drained by one delivery thread into the
// current sink. A call that finds 10000 records queued delivers the queue
// itself.
#include "framework/core/lang/log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/core/lang/console.h"
#include "framework/core/lang/real_clocks.h"
#include "framework/core/lang/strings.h"

namespace framework::core::lang::log {

namespace {

constexpr size_t kQueueLimit = 10000;
// Buffers above these sizes are given back after use instead of kept: one
// huge message must not pin its memory for the life of the process.
constexpr size_t kKeptMessage = 4096;
constexpr size_t kKeptConsoleText = 1 << 20;

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class ConsoleSinkImpl final : public Sink {
 public:
  void Write(const Record& r) override { WriteConsole(FormatDefault(r)); }
  void WriteBatch(std::span<const Record* const> records) override {
    text_.clear();
    for (const Record* r : records) AppendDefault(*r, text_);
    WriteConsole(text_);
    if (text_.capacity() > kKeptConsoleText) std::string().swap(text_);
  }

 private:
  std::string text_;  // used by the one consumer only
};

// The queue is a ring of record slots in the order callers claimed them
// (after Vyukov's bounded queue): a caller claims the next position with one
// fetch-and-add on `tail_`, copies its record into the slot (reusing the
// slot's message buffer) and publishes it through the slot's sequence word.
// Callers lock nothing, and each slot has cache lines of its own, so
// neighbouring callers do not contend.
//
// One consumer at a time (the delivery thread, or a caller that delivers)
// takes queued positions from `taken_` in batches, waits for each slot to be
// published, hands the batch to the sink and frees the slots for the next
// lap. Callers that found the queue full go before the delivery thread; a
// caller whose records another consumer delivered meanwhile has nothing left
// to deliver, so callers that overflow together do not wait on one another.
//
// A slot's sequence word: p when free for position p, p + 1 once the record
// of position p is in it, p + kRing once delivered (free for the next lap).
constexpr uint64_t kRing = 16384;
// Records handed to the sink at once. The ring holds one batch in delivery,
// the 10000 queued behind it, and callers that passed the limit together.
constexpr uint64_t kMaxBatch = 4096;
static_assert(kMaxBatch + kQueueLimit + 1024 <= kRing && (kRing & (kRing - 1)) == 0);
// How long the delivery thread looks for more records before it sleeps, so
// that callers in a busy stretch seldom pay for waking it.
constexpr auto kLinger = std::chrono::microseconds(50);

struct alignas(64) Slot {
  std::atomic<uint64_t> seq;
  Record record;
};

class Logger {
 public:
  Logger() : ring_(new Slot[kRing]), sink_(ConsoleSink()) {
    for (uint64_t i = 0; i < kRing; ++i) ring_[i].seq.store(i, std::memory_order_relaxed);
    batch_.resize(kMaxBatch);
  }

  void Submit(Level level, Time time, const char* file, int line, const char* function, std::string_view message) {
    if (stopped_.load(std::memory_order_acquire)) return;  // a closed logger drops messages
    if (!started_.load(std::memory_order_acquire)) Start();
    for (;;) {
      const uint64_t taken = taken_.load(std::memory_order_acquire);
      const uint64_t queued = tail_.load(std::memory_order_relaxed) - taken;
      if (queued < kQueueLimit) break;
      WriteConsole("log queue overflow: " + std::to_string(queued) +
                   " messages queued, delivering them on the calling thread\n");
      if (Begin(Role::kOverflow, taken + queued)) End(DeliverQueued(/*all=*/true));
      if (stopped_.load(std::memory_order_acquire)) return;
    }
    const uint64_t pos = tail_.fetch_add(1, std::memory_order_seq_cst);
    // Free unless more callers passed the limit together than the ring has
    // room for beyond it.
    Slot& s = ring_[pos & (kRing - 1)];
    while (s.seq.load(std::memory_order_acquire) != pos) std::this_thread::yield();
    Record& slot = s.record;
    slot.level = level;
    slot.time = time;
    slot.file = file;
    slot.line = line;
    slot.function = function;
    try {
      slot.message.assign(message);
    } catch (...) {
      // No memory for the text: the claimed slot is published all the
      // same (empty), or its consumer would wait for it forever.
      slot.message.clear();
    }
    s.seq.store(pos + 1, std::memory_order_release);
    // The fetch-and-add above orders this load after the claim: either the
    // delivery thread sees the claim before it sleeps, or this sees it asleep.
    if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false, std::memory_order_seq_cst)) {
      wake_.fetch_add(1, std::memory_order_seq_cst);
      wake_.notify_one();
    }
    // While no delivery thread can be had, the caller delivers.
    if (!started_.load(std::memory_order_acquire)) {
      Begin(Role::kOther);
      End(DeliverQueued(/*all=*/true));
    }
  }

  // Delivers the queue on the calling thread, after any delivery in progress.
  void Flush() {
    Begin(Role::kOther);
    const uint64_t reached = DeliverQueued(/*all=*/true);
    if (sink_) SafeFlush(*sink_);
    End(reached);
  }

  void Shutdown() {
    {
      std::lock_guard lock(start_mu_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      stopping_.store(true, std::memory_order_seq_cst);
    }
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    stopped_.store(true, std::memory_order_release);
    Flush();
  }

  void SetSink(std::shared_ptr<Sink> sink) {
    // What is queued goes to the sink it was logged under.
    Begin(Role::kOther);
    const uint64_t reached = DeliverQueued(/*all=*/true);
    if (sink_) SafeFlush(*sink_);
    sink_ = std::move(sink);
    End(reached);
  }

 private:
  static void SafeFlush(Sink& sink) {
    try {
      sink.Flush();
    } catch (...) {
    }
  }

  void Start() {
    std::lock_guard lock(start_mu_);
    if (started_.load(std::memory_order_relaxed) || stopping_.load(std::memory_order_relaxed)) return;
    try {
      thread_ = std::jthread([this] { Run(); });
      started_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // No thread to be had: callers deliver, and a later record tries again.
    }
  }

  enum class Role {
    kThread,    // the delivery thread: after every waiting caller
    kOverflow,  // a caller that found the queue full
    kOther,     // Flush, SetSink, a caller without a delivery thread
  };

  // Makes the calling thread the one consumer, once the consumer before it
  // has ended. False (and not the consumer) for an overflowing caller whose
  // records up to `target` another consumer has delivered meanwhile.
  bool Begin(Role role, uint64_t target = 0) {
    std::unique_lock lock(consumer_mu_);
    switch (role) {
      case Role::kThread:
        consumer_cv_.wait(lock, [&] { return !busy_ && overflowing_ == 0; });
        break;
      case Role::kOverflow:
        ++overflowing_;
        consumer_cv_.wait(lock, [&] { return !busy_ || delivered_ >= target; });
        if (--overflowing_ == 0) consumer_cv_.notify_all();  // the delivery thread may go on
        if (delivered_ >= target) return false;
        break;
      case Role::kOther:
        consumer_cv_.wait(lock, [&] { return !busy_; });
        break;
    }
    busy_ = true;
    return true;
  }

  // Ends the calling consumer's turn; every position below `reached` is delivered.
  void End(uint64_t reached) {
    {
      std::lock_guard lock(consumer_mu_);
      busy_ = false;
      delivered_ = std::max(delivered_, reached);
    }
    consumer_cv_.notify_all();
  }

  // As the consumer: delivers what is queued now (all of it, or one batch);
  // returns the position reached.
  uint64_t DeliverQueued(bool all) {
    const uint64_t until = tail_.load(std::memory_order_acquire);
    uint64_t from = taken_.load(std::memory_order_relaxed);
    while (from < until) {
      const uint64_t to = std::min(until, from + kMaxBatch);
      taken_.store(to, std::memory_order_release);
      for (uint64_t p = from; p < to; ++p) {
        Slot& s = ring_[p & (kRing - 1)];
        // A caller may be between claiming the slot and filling it.
        while (s.seq.load(std::memory_order_acquire) != p + 1) std::this_thread::yield();
        batch_[p - from] = &s.record;
      }
      WriteAll(std::span<const Record* const>(batch_.data(), to - from));
      for (uint64_t p = from; p < to; ++p) {
        Slot& s = ring_[p & (kRing - 1)];
        if (s.record.message.capacity() > kKeptMessage) std::string().swap(s.record.message);
        s.seq.store(p + kRing, std::memory_order_release);
      }
      from = to;
      if (!all) break;
    }
    return from;
  }

  // As the consumer.
  void WriteAll(std::span<const Record* const> batch) {
    if (!sink_) return;
    try {
      sink_->WriteBatch(batch);
    } catch (...) {
      // A failing receiver loses its lines; logging goes on.
    }
  }

  bool Queued() const {
    return tail_.load(std::memory_order_seq_cst) != taken_.load(std::memory_order_seq_cst);
  }

  // Delivers until asked to stop with nothing queued.
  void Run() {
    pthread_setname_np(pthread_self(), "log delivery");
    for (;;) {
      Begin(Role::kThread);
      const uint64_t before = taken_.load(std::memory_order_relaxed);
      const uint64_t reached = DeliverQueued(/*all=*/false);
      End(reached);
      if (reached > before) continue;
      if (stopping_.load(std::memory_order_seq_cst)) return;
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (!Queued() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (Queued()) continue;
      const uint32_t seen = wake_.load(std::memory_order_seq_cst);
      sleeping_.store(true, std::memory_order_seq_cst);
      if (!Queued() && !stopping_.load(std::memory_order_seq_cst)) wake_.wait(seen, std::memory_order_seq_cst);
      sleeping_.store(false, std::memory_order_seq_cst);
    }
  }

  std::unique_ptr<Slot[]> ring_;
  alignas(64) std::atomic<uint64_t> tail_{0};      // next position to claim
  alignas(64) std::atomic<uint64_t> taken_{0};     // first position no consumer has taken
  alignas(64) std::atomic<bool> sleeping_{false};  // the delivery thread waits on wake_
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> started_{false}, stopping_{false}, stopped_{false};
  std::mutex start_mu_;  // starting the thread, and stopping_
  std::jthread thread_;
  std::mutex consumer_mu_;
  std::condition_variable consumer_cv_;
  bool busy_ = false;       // a consumer delivers; under consumer_mu_
  int overflowing_ = 0;     // callers waiting to deliver; under consumer_mu_
  uint64_t delivered_ = 0;  // positions below are delivered; under consumer_mu_
  // Used by the consumer only.
  std::vector<const Record*> batch_;
  std::shared_ptr<Sink> sink_;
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

// The message buffer of the calling thread. `ended` is trivially destroyed,
// so a log call made while the thread's objects are torn down can still tell
// that the buffer is gone.
thread_local bool ended = false;
struct ThreadBuffer {
  std::string text;
  bool busy = false;
  ~ThreadBuffer() { ended = true; }
};
thread_local ThreadBuffer thread_buffer;

}  // namespace

void Sink::WriteBatch(std::span<const Record* const> records) {
  for (const Record* r : records) {
    try {
      Write(*r);
    } catch (...) {
      // A failing receiver loses the line; logging goes on.
    }
  }
}

namespace internal {

Message::Message(Level level, const char* file, int line, const char* function)
    : level_(level), time_(WallNow()), file_(file), line_(line), function_(function) {
  if (!ended && !thread_buffer.busy) {
    thread_buffer.busy = true;
    thread_buffer.text.clear();
    text_ = &thread_buffer.text;
    borrowed_ = true;
  } else {
    text_ = &own_;
  }
}

Message::~Message() {
  if (!borrowed_) return;
  if (thread_buffer.text.capacity() > kKeptMessage) std::string().swap(thread_buffer.text);
  thread_buffer.busy = false;
}

void Message::Submit() { log::Submit(level_, time_, file_, line_, function_, *text_); }

}  // namespace internal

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
  const std::string lower = ToLowerASCII(text);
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
  AppendDefault(r, line);
  return line;
}

void AppendDefault(const Record& r, std::string& line) {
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
}

std::shared_ptr<Sink> ConsoleSink() { return std::make_shared<ConsoleSinkImpl>(); }

void SetLevel(Level l) { LevelWord().store(static_cast<uint8_t>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(LevelWord().load(std::memory_order_relaxed)); }
void SetSink(std::shared_ptr<Sink> sink) { TheLogger().SetSink(std::move(sink)); }
void Submit(Record r) { Submit(r.level, r.time, r.file, r.line, r.function, r.message); }
void Submit(Level level, Time time, const char* file, int line, const char* function, std::string_view message) {
  TheLogger().Submit(level, time, file, line, function, message);
}
void Flush() { TheLogger().Flush(); }
void Shutdown() { TheLogger().Shutdown(); }

}  // namespace framework::core::lang::log
