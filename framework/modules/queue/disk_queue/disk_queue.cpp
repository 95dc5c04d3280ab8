/*
 * Stores messages in numbered segment files of length-prefixed records and hands them out through
 * a channel or through consumers that read the files themselves. A thread in Put writes its own
 * record if it gets ioMu_; otherwise it queues a request under mu_, which the holder of ioMu_ or
 * the I/O thread writes together with others. ioMu_ covers the files and the read and write
 * positions, and where both locks are needed it is taken before mu_. Other threads see a copy of
 * the write position, published after each change. A flush thread syncs segments and stores the
 * metadata from snapshots, so producers do not wait for the device. Closing stops the I/O thread
 * first, syncs, and ends the flush thread last.
 */
#include "framework/modules/queue/disk_queue/disk_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/rate/rate.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/files.h"
#include "framework/core/util/zstd/zstd.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/consumer.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/paths.h"
#include "framework/modules/queue/disk_queue/request.h"

namespace framework::modules::queue::disk_queue {

namespace errors = framework::core::errors;
namespace rate = framework::core::rate;
namespace stats = framework::core::stats;
namespace util = framework::core::util;
namespace zstd = framework::core::util::zstd;

namespace {

const lang::error& ErrExiting() {
  static const lang::error err = errors::New("exiting");
  return err;
}

// Subtracts the payload from the in-flight stat however Put ends.
struct InflightBytes {
  explicit InflightBytes(int64_t n) : n(n) { stats::IncrementBy(Category(), Key(), n); }
  ~InflightBytes() { stats::IncrementBy(Category(), Key(), -n); }
  // Made once: the key is too long for a string's inline buffer.
  static const std::string& Category() {
    static const std::string s = "disk_queue";
    return s;
  }
  static const std::string& Key() {
    static const std::string s = "inflight_data_size";
    return s;
  }
  int64_t n;
};

// Sleeping and being woken costs many times a record's write, so an asker
// whose record another thread is writing spins this long first.
constexpr std::chrono::microseconds kSpinBudget{200};
// Askers beyond these sleep at once: one core stays for the writing
// thread, whose next write takes their records together anyway.
int MaxSpinningAskers() {
  // Eight cores allow seven spinning askers. One core, or an unknown count reported as 0, still
  // allows one.
  static const int n = std::max(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1);
  return n;
}

// Tells the processor that this is a spin loop. On other architectures it expands to nothing and
// the loops simply repeat.
void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mu`, trying a while before sleeping on it: the request lock is
// held for a few instructions at a time, and the two sides of a hand-off
// reach for it right after each other.
void LockSoon(std::mutex& mu) {
  for (int i = 0; i < 200; ++i) {
    if (mu.try_lock()) return;
    CpuRelax();
  }
  // On both ways out the mutex is held by the caller, which takes it over with std::adopt_lock;
  // locking it again would deadlock.
  mu.lock();
}

// Spins until pred() holds or the budget is spent.
template <class Pred>
bool SpinUntil(Pred pred) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (unsigned i = 1;; ++i) {
    if (pred()) return true;
    // The clock is read on every sixteenth round, as reading it costs more than the test. The
    // budget can therefore be overrun by a few rounds.
    if (i % 16 == 0 && Clock::now() - start >= kSpinBudget) return false;
    CpuRelax();
  }
}

}  // namespace

// Starts no thread; NewDiskQueueByConfig does so once the positions are known. metaPath_ and
// readChan_ are built from the members dataPath_ and cfg_, not from the moved-from parameters, so
// those two have to be declared before them. A negative ReadChanBuffer counts as 0.
DiskBasedQueue::DiskBasedQueue(std::string name, std::string dataPath, DiskQueueConfigPtr cfg)
    : name_(std::move(name)),
      dataPath_(std::move(dataPath)),
      cfg_(std::move(cfg)),
      metaPath_(util::JoinPath(dataPath_, "meta.dat")),
      readChan_(static_cast<size_t>(std::max(cfg_->ReadChanBuffer, 0))) {}

// A joinable I/O thread means that nobody has closed the queue yet. stopFlusher is called in
// either case, since flushLoop ends on flushStop_ and not on the stop request of its jthread; a
// second call does nothing.
DiskBasedQueue::~DiskBasedQueue() {
  if (ioThread_.joinable()) (void)Close();
  stopFlusher();
}

// Fixes the positions before either thread runs, so none of these steps needs a lock. Missing
// metadata counts as a new queue and still goes through recovery. After another read error,
// recovery and the segment advance are both left out.
lang::Result<std::shared_ptr<DiskBasedQueue>> NewDiskQueueByConfig(const std::string& name,
                                                                   const std::string& dataPath,
                                                                   DiskQueueConfigPtr cfg) {
  if (lang::error err = ValidateQueueID(name)) return lang::Fail(err);
  std::shared_ptr<DiskBasedQueue> q(new DiskBasedQueue(name, dataPath, std::move(cfg)));

  lang::error err = q->retrieveMetaData();
  const bool missing = err && lang::Is(err, util::ErrNotExist());
  if (err && !missing) LOG_ERRORF("diskqueue(%s) failed to retrieveMetaData - %s", name, err);
  if (!err || missing) q->recoverWriteSegment();

  // With metadata at 0,18 and a depth of 2, writing goes on at 1,0. A queue with depth 0 stays in
  // its segment, and so does one whose metadata was missing. The new position is stored directly
  // here, as the flush thread does not run yet.
  if (!err && q->writePos > 0 && q->depth_.load() > 0) {
    LOG_DEBUGF("diskqueue(%s): advancing to new segment on restart (previous segment: %d, pos: %d)", name,
               q->writeSegmentNum, q->writePos);
    Notify(name, WriteComplete, q->writeSegmentNum);
    q->writeSegmentNum++;
    q->writePos = 0;
    if (lang::error perr = q->persistMetaData()) {
      LOG_ERRORF("diskqueue(%s) failed to persist metadata after segment advance - %s", name, perr);
    }
  }
  q->publishWritePosition();
  // Sampled once. While it is set, the I/O thread leaves the segments to the consumers and does
  // not read ahead.
  q->consumerMode = q->hasConsumers();
  // The threads get a plain pointer and so do not keep the queue alive; the destructor has to end
  // them before the members go.
  q->flushThread_ = std::jthread([raw = q.get()] { raw->flushLoop(); });
  q->ioThread_ = std::jthread([raw = q.get()] { raw->ioLoop(); });
  return q;
}

// ---- start-up ---------------------------------------------------------------------

lang::error DiskBasedQueue::retrieveMetaData() {
  internal::Metadata m;
  lang::error err = internal::ReadMetadataFile(metaPath_, m);
  depth_.store(m.depth);
  readSegmentFileNum = m.readSegmentFileNum;
  readPos = m.readPos;
  writeSegmentNum = m.writeSegmentNum;
  writePos = m.writePos;
  // Nothing has been read ahead yet, so the position after the next record starts out equal to the
  // read position.
  nextReadFileNum = readSegmentFileNum;
  nextReadPos = readPos;
  return err;
}

// "meta.dat" is flushed only now and then, so after a kill the write segment
// may hold acknowledged records behind the write position it names. Count
// them in and move the write position behind them, so that no new record
// overwrites them; cut off a torn last record. When a roll happened after
// the last flush, go on in the following segment.
void DiskBasedQueue::recoverWriteSegment() {
  // Works on local copies and changes the members at the end. Example with nine-byte records: the
  // metadata says 0,9 and the file has 30 bytes. The records at 9 and 18 are counted, the three
  // bytes at 27 are no complete length, the file is cut to 27 and writing goes on at 0,27 with a
  // depth two higher.
  int64_t segment = writeSegmentNum;
  int64_t pos = writePos;
  int64_t found = 0;
  for (;;) {
    auto file = internal::SegmentFile::Open(GetFileName(segment), O_RDWR);
    if (!file) break;
    auto size = file->Size();
    // Nothing lies behind the known position, or the file cannot be measured or positioned: this
    // segment adds no records.
    if (!size || *size <= pos || file->Seek(pos)) break;
    reader.Reset(&*file);
    for (;;) {
      auto n = reader.ReadLength();
      // An impossible length ends the scan just like the end of the file, and what follows is cut
      // off.
      if (!n || *n < cfg_->MinMsgSize || *n > cfg_->MaxMsgSize) break;
      if (reader.Skip(static_cast<size_t>(*n))) break;
      pos += int64_t{*n} + 4;
      found++;
    }
    // The file is local to this round, so the reader must not keep a pointer to it.
    reader.Reset(nullptr);
    if (pos < *size) {
      LOG_WARNF("diskqueue(%s) cutting the unfinished record at %v,%v (file size %v)", name_, segment, pos, *size);
      if (lang::error err = file->Truncate(pos)) LOG_ERRORF("diskqueue(%s) %v", name_, err);
    }
    // A segment is left once it reaches the size limit, so the scan moves on only from a full one,
    // and only if its successor exists.
    if (pos < cfg_->MaxBytesPerFile || !util::FileExists(GetFileName(segment + 1))) break;
    segment++;
    pos = 0;
  }
  if (found == 0) return;
  LOG_WARNF("diskqueue(%s) found %v records behind the write position %v,%v of its metadata, writing on at %v,%v",
            name_, found, writeSegmentNum, writePos, segment, pos);
  depth_.fetch_add(found);
  writeSegmentNum = segment;
  writePos = pos;
}

// ---- requests ---------------------------------------------------------------------

namespace {
// Passes a producer writes for others after its own record is done: enough
// to gather the records that queued while it wrote, few enough that its
// own Put returns soon under a steady stream.
constexpr int kExtraPasses = 2;
}  // namespace

// The I/O thread waits in one of two places: in a hand-over to readChan_, which ends on the stop
// request, or on cv_. The caller holds mu_, under which handoff_ is set and cleared.
void DiskBasedQueue::wakeLocked() {
  if (handoff_) handoff_->request_stop();
  cv_.notify_one();
}

void DiskBasedQueue::enqueueLocked(internal::Request* req) {
  requests_.push_back(req);
  wakeLocked();
}

void DiskBasedQueue::markLocked(internal::Request* req, int state) {
  // Read before the store: once an awake asker sees kDone, the request may be gone.
  const bool sleeping = req->sleeping;
  req->state.store(state, std::memory_order_release);
  // A sleeping asker needs mu_, which the caller holds, to get out of its wait, so its request
  // still exists here.
  if (sleeping) req->cv->notify_all();
}

// The failure is kept: putRecord and submit check loopFailure_ under mu_ and answer it at once
// instead of queueing more.
void DiskBasedQueue::failAllLocked(const lang::error& err) {
  loopFailure_ = err;
  writingHere_ = false;
  auto fail = [&](std::deque<internal::Request*>& requests) {
    std::erase_if(requests, [&](internal::Request* r) {
      // A running I/O thread still ends on its exit request.
      if (r->kind == internal::Request::Kind::kExit) return false;
      // Filled in before the state changes, because the asker may read the response as soon as it
      // sees kDone.
      r->response = lang::Fail(err);
      markLocked(r, internal::Request::kDone);
      return true;
    });
  };
  fail(inFlight_);
  fail(requests_);
}

// Takes the writes at the front and stops at the first other request, so that an Empty or a skip
// keeps its place in the order. From write, write, empty, write it takes two and leaves two.
void DiskBasedQueue::takeWritesLocked() {
  batch_.clear();
  while (!requests_.empty() && requests_.front()->kind == internal::Request::Kind::kWrite) {
    internal::Request* r = requests_.front();
    requests_.pop_front();
    r->taken = true;
    batch_.push_back(r);
    // From here on failAllLocked finds the request in inFlight_, so a failure during the write
    // still answers it.
    inFlight_.push_back(r);
    if (r->state.load(std::memory_order_relaxed) == internal::Request::kQueued) {
      markLocked(r, internal::Request::kAccepted);
    }
  }
}

// Takes mu_ itself, so callers must not hold it. The error is returned as well, for a caller whose
// record is in neither list.
lang::error DiskBasedQueue::ioFailed(const lang::Panic& p) {
  LOG_ERROR("error on writing disk_queue,", p.Text());
  lang::error err = p.Error() ? p.Error() : errors::New(p.Text());
  std::lock_guard lock(mu_);
  failAllLocked(err);
  return err;
}

// The result says whether this thread got the I/O lock, not whether its record was written; await
// checks the state for that. A panic is turned into answers here and does not reach the asker.
bool DiskBasedQueue::tryWriteQueued(const internal::Request& own) {
  if (!ioMu_.try_lock()) return false;
  std::unique_lock io(ioMu_, std::adopt_lock);
  lang::RunGuarded([this, &own] { writeQueued(own); }, [this](const lang::Panic& p) { (void)ioFailed(p); });
  return true;
}

// Runs under ioMu_, which also protects batch_. mu_ is released during the write so that other
// producers can queue the records of the next pass.
void DiskBasedQueue::writeQueued(const internal::Request& own) {
  bool wrote = false;
  for (int extra = 0;;) {
    {
      LockSoon(mu_);
      std::lock_guard lock(mu_, std::adopt_lock);
      // Say the first pass writes the caller's record. The next two checks raise the count to 1
      // and 2 and allow a pass each; the third raises it to 3 and ends the loop.
      if (own.state.load(std::memory_order_relaxed) == internal::Request::kDone) ++extra;
      if (!loopFailure_ && extra <= kExtraPasses) takeWritesLocked();
      else batch_.clear();
      // Tells askers about to sleep that a producer will come back for their record, so that they
      // need not wake the I/O thread.
      writingHere_ = !batch_.empty();
      if (batch_.empty()) {
        // Whatever is left (a request that is not a write, or records this
        // thread leaves) goes to the I/O thread.
        if (!requests_.empty()) wakeLocked();
        break;
      }
    }
    writeRecords(batch_);
    recordsSinceSync_ += static_cast<int64_t>(batch_.size());
    answer(batch_);
    wrote = true;
  }
  // A thread that found nothing to write leaves the queue's state alone:
  // the queue may be closing.
  if (wrote) syncIfDue();
}

// Tries three ways in turn: writing the record itself, spinning, sleeping. It returns false only
// if acceptBy passes while the request is still queued. Once a request is accepted there is no
// time limit, as it may already be partly in the file.
bool DiskBasedQueue::await(internal::Request& req, std::optional<std::chrono::steady_clock::time_point> acceptBy) {
  auto done = [&] { return req.state.load(std::memory_order_acquire) == internal::Request::kDone; };
  const bool write = req.kind == internal::Request::Kind::kWrite;
  auto writeHere = [&] {
    if (done()) return true;
    if (write) (void)tryWriteQueued(req);
    return done();
  };
  if (writeHere()) return true;
  // fetch_add returns the count before this thread, so with a limit of 7 the asker that finds 7
  // others goes to sleep directly.
  const bool spin = spinningAskers_.fetch_add(1, std::memory_order_relaxed) < MaxSpinningAskers();
  // Another thread holds the I/O lock: it is writing (this record too,
  // most likely) or about to wait, and then this thread writes.
  const bool answered = spin && SpinUntil([&, n = 0u]() mutable { return ++n % 8 == 0 ? writeHere() : done(); });
  spinningAskers_.fetch_sub(1, std::memory_order_relaxed);
  if (answered) return true;
  std::unique_lock lock(mu_);
  // Set under mu_, where markLocked reads it. An answer given before this point is not lost, since
  // the waits below test the state first.
  req.sleeping = true;
  req.cv.emplace();
  // Asleep, it writes nothing: unless a writing producer will take the
  // record, the I/O thread does.
  if (!req.taken && !writingHere_) wakeLocked();
  if (acceptBy && !req.cv->wait_until(lock, *acceptBy, [&] {
        return req.state.load(std::memory_order_acquire) != internal::Request::kQueued;
      })) {
    // Still queued means that nobody has taken the request, so removing it under mu_ guarantees
    // that the record is not written after the caller was told of the timeout.
    std::erase(requests_, &req);
    return false;
  }
  req.cv->wait(lock, done);
  return true;
}

// The deadline is fixed before any lock is tried, so time spent waiting for locks counts. A panic
// from putRecord becomes an error response.
WriteResponse DiskBasedQueue::Put(std::string_view payload) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_->WriteTimeoutInMS);
  InflightBytes inflight(static_cast<int64_t>(payload.size()));
  WriteResponse result;
  // One captured reference each, so that neither guarded call allocates.
  struct Call {
    DiskBasedQueue* q;
    std::string_view payload;
    std::chrono::steady_clock::time_point deadline;
    WriteResponse* result;
  } call{this, payload, deadline, &result};
  lang::RunGuarded([&call] { *call.result = call.q->putRecord(call.payload, call.deadline); },
                   [&result](const lang::Panic& p) {
                     LOG_ERROR("error on put disk_queue,", p.Text());
                     result = lang::Fail(p.Error() ? p.Error() : errors::New(p.Text()));
                   });
  return result;
}

// Refuses early if the queue is closing or the disk is full. Then the record is either written
// here at once, queued and written by this thread along with others, or left to await.
WriteResponse DiskBasedQueue::putRecord(std::string_view payload, std::chrono::steady_clock::time_point deadline) {
  if (exitFlag_.load()) {
    LOG_ERRORF("queue [%v] exiting, data maybe lost", name_);
    return lang::Fail(ErrExiting());
  }
  if (IsDiskFull()) {
    lang::error err = checkCapacity(*cfg_);
    // Limits the log to one line a second per queue; the refusal itself goes to every caller.
    if (err && rate::GetRateLimiterPerSecond(name_, "disk_full_failure", 1)->Allow()) {
      LOG_ERRORF("queue [%v] is readonly, %v", name_, err);
    }
    return lang::Fail(errors::New("readonly"));
  }
  internal::Request req(internal::Request::Kind::kWrite);
  // The payload is not copied. That works because this call does not return while the request is
  // queued or being written.
  req.payload = payload;
  // Holding the I/O lock with nothing queued, this thread writes its record
  // at once; else it queues it behind the others.
  std::unique_lock io(ioMu_, std::try_to_lock);
  bool writeNow = false;  // decided under mu_; `req.taken` may change once io is released
  {
    LockSoon(mu_);
    std::lock_guard lock(mu_, std::adopt_lock);
    // Tested again because exit sets the flag under mu_. A record queued before that stands ahead
    // of the exit request and is answered; one arriving later is refused here.
    if (exitFlag_.load()) {
      LOG_ERRORF("queue [%v] exiting, data maybe lost", name_);
      return lang::Fail(ErrExiting());
    }
    if (loopFailure_) return lang::Fail(loopFailure_);
    // The I/O lock alone is not enough: with requests waiting, writing at once would overtake
    // them.
    if (io.owns_lock() && requests_.empty()) {
      req.taken = writeNow = true;
    } else {
      // A buffered write channel takes the payload at once while it has room.
      if (cfg_->WriteChanBuffer > 0 && requests_.size() < static_cast<size_t>(cfg_->WriteChanBuffer)) {
        // Accepted means that the write timeout no longer applies. With a WriteChanBuffer of 2, a
        // record that finds none or one waiting is accepted at once, while one that finds two
        // stays queued and can time out.
        req.state.store(internal::Request::kAccepted, std::memory_order_relaxed);
      }
      // No wake-up: this thread writes it, unless it has to sleep.
      requests_.push_back(&req);
    }
  }
  if (io.owns_lock()) {
    lang::RunGuarded(
        [this, &req, writeNow] {
          if (writeNow) {
            internal::Request* one = &req;
            writeRecords(std::span(&one, 1));
            recordsSinceSync_++;
            // answer is not called for a record that was never queued, so the I/O thread has to be
            // told separately that there is data.
            notifyReader();
            syncIfDue();
          } else {
            writeQueued(req);
          }
        },
        [this, &req, writeNow](const lang::Panic& p) {
          lang::error err = ioFailed(p);
          // A record written here is in no list the failure answers.
          if (writeNow) req.response = lang::Fail(err);
        });
    // Released before the state is looked at: if the record was left to the I/O thread, that
    // thread needs this lock to write it.
    io.unlock();
    if (writeNow || req.state.load(std::memory_order_acquire) == internal::Request::kDone) {
      return std::move(req.response);
    }
  }
  if (!await(req, deadline)) {
    return lang::Fail(lang::Errorf("operation timed out: %w", lang::DeadlineExceeded()));
  }
  return std::move(req.response);
}

// Used for requests that are not writes. await cannot handle these itself, so the call blocks
// until the I/O thread has, and without a deadline.
lang::error DiskBasedQueue::submit(internal::Request& req) {
  {
    std::lock_guard lock(mu_);
    if (exitFlag_.load()) return ErrExiting();
    if (loopFailure_) return loopFailure_;
    enqueueLocked(&req);
  }
  (void)await(req, std::nullopt);
  return req.response ? lang::error() : req.response.error();
}

lang::error DiskBasedQueue::Empty() {
  lang::error result;
  lang::RunGuarded(
      [&] {
        if (exitFlag_.load()) {
          result = ErrExiting();
          return;
        }
        LOG_TRACEF("disk_queue(%s): emptying", name_);
        internal::Request req(internal::Request::Kind::kEmpty);
        result = submit(req);
      },
      [&](const lang::Panic& p) {
        LOG_ERROR("error on empty disk_queue,", p.Text());
        result = p.Error() ? p.Error() : errors::New(p.Text());
      });
  return result;
}

// Goes through the queue like a write, so records accepted before it are written first. The files
// stay; depth and read position are dropped.
lang::error DiskBasedQueue::SkipToNextRWFile() {
  internal::Request req(internal::Request::Kind::kSkip);
  return submit(req);
}

// Ends the I/O thread and closes what it used. A second call finds the flag set and returns
// without doing anything. For Close the write file stays open, because the sync that follows still
// has to flush it.
lang::error DiskBasedQueue::exit(bool deleting) {
  lang::RunGuarded(
      [&] {
        internal::Request req(internal::Request::Kind::kExit);
        {
          std::lock_guard lock(mu_);
          if (exitFlag_.load()) return;
          // Set in the same locked section that queues the exit request, so no write or other
          // request can line up behind it.
          exitFlag_.store(true);
          LOG_TRACEF(deleting ? "disk_queue(%s): deleting" : "disk_queue(%s): closing", name_);
          // Behind every request accepted so far: each is still answered.
          enqueueLocked(&req);
        }
        if (ioThread_.joinable()) ioThread_.join();
        // Pending metadata is still written here, not dropped, since Delete makes no further sync.
        drainFlusher(false);
        {
          // An I/O thread that ended early leaves the exit request queued.
          std::lock_guard lock(mu_);
          // The exit request is a local of this block, so its pointer must be out of the list
          // before the block ends.
          requests_.clear();
        }
        // The I/O thread is the channel's sender and has ended by now, so nothing is sent after
        // the close.
        readChan_.Close();
        // A producer may still hold the I/O lock, and the files may be touched only under it.
        std::lock_guard io(ioMu_);
        (void)readFile.Close();
        if (deleting) (void)writeFile.Close();
      },
      [](const lang::Panic& p) { LOG_ERROR("error on exit disk_queue,", p.Text()); });
  return nullptr;
}

// The order matters: sync waits for the flush thread to finish its job, so that thread is stopped
// after it. The first error is the one returned.
lang::error DiskBasedQueue::Close() {
  std::lock_guard lock(closeMu_);
  lang::error err = exit(false);
  std::lock_guard io(ioMu_);
  if (lang::error serr = sync(); serr && !err) err = serr;
  (void)writeFile.Close();
  stopFlusher();
  return err;
}

// Differs from Close by the missing final sync: the segment files stay where they are, and
// positions changed since the last flush job are not stored.
lang::error DiskBasedQueue::Delete() {
  std::lock_guard lock(closeMu_);
  lang::error err = exit(true);
  stopFlusher();
  return err;
}

lang::error DiskBasedQueue::Destroy() {
  if (lang::error err = Close()) {
    LOG_ERRORF("failed to close queue [%v], err: %v", name_, err);
    return err;
  }
  if (name_.empty()) {
    LOG_ERROR("invalid queue name");
    return nullptr;
  }
  const std::string path = GetDataPath(name_);
  const std::string root = util::JoinPath(GetDataDir(), "queue");
  lang::error err;
  // The path must lie inside the queue directory and must not contain it, so a name that resolves
  // to the directory itself or to a parent cannot remove other queues.
  if (!util::IsFileWithinFolder(path, root) || util::IsFileWithinFolder(root, path)) {
    err = errors::Errorf("queue path [%v] is not inside [%v]", path, root);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) err = util::PathError("remove", path, ec.value());
  }
  if (err) {
    LOG_ERRORF("failed to delete queue [%v] path [%v], err: %v", name_, path, err);
    return err;
  }
  return nullptr;
}

// ---- the I/O thread ------------------------------------------------------------------

void DiskBasedQueue::ioLoop() {
  lang::RunGuarded([&] { runLoop(); },
                   [&](const lang::Panic& p) {
                     LOG_ERROR("error to disk_queue ioLoop,", p.Text());
                     // Nobody handles them now: answer every request with the failure.
                     std::lock_guard lock(mu_);
                     failAllLocked(p.Error() ? p.Error() : errors::New(p.Text()));
                   });
  LOG_TRACEF("disk_queue(%s): closing ... ioLoop", name_);
}

// True while the read position is behind the writer, by segment or within the same one, and no
// consumer reads the files. Callers hold ioMu_.
bool DiskBasedQueue::readingActive() const {
  return !consumerMode && (readSegmentFileNum < writeSegmentNum || readPos < writePos);
}

// The counter covers the limit by number of records; other code sets needSync directly, for
// example after a segment change. Callers hold ioMu_.
void DiskBasedQueue::syncIfDue() {
  if (recordsSinceSync_ >= cfg_->SyncEveryRecords) needSync = true;
  if (!needSync) return;
  syncLater();
  recordsSinceSync_ = 0;
}

// Holds ioMu_ except while it waits, which is when producers can write for themselves. Each round
// flushes if due, reads one record ahead, waits for work, and then handles the requests that have
// gathered.
void DiskBasedQueue::runLoop() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(std::max(cfg_->SyncTimeoutInMS, 1));
  auto tick = Clock::now() + period;
  std::unique_lock io(ioMu_);
  for (;;) {
    syncIfDue();
    // At most one record is held in readAhead_. The read position moves after the hand-over, so a
    // record that was read but not handed out is read again after a restart.
    if (readingActive() && !readAhead_) {
      auto payload = readOne();
      if (!payload) {
        LOG_ERRORF("diskqueue(%s) reading at %d of %s - %s", name_, readPos, GetFileName(readSegmentFileNum),
                   payload.error());
        handleReadError();
        publishWritePosition();
        // The pause after a failed read; a request ends it early.
        io.unlock();
        {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, std::chrono::seconds(1), [&] { return !requests_.empty(); });
        }
        io.lock();
        continue;
      }
      readAhead_ = std::move(*payload);
    }

    // Producers write their records themselves while this thread waits.
    const bool offer = readAhead_ && readingActive();
    // With a record to offer there is no need to wait for new data, and in consumer mode this
    // thread does not read.
    const bool wantData = !offer && !consumerMode;
    // Taken before the I/O lock is released. A write that slips in before the wait begins changes
    // the count, and waitForWork returns at once.
    const uint64_t seenWrites = writeGeneration_.load(std::memory_order_acquire);
    io.unlock();
    const bool handedOut = waitForWork(offer, wantData, seenWrites, tick);
    io.lock();
    if (handedOut) {
      readAhead_.reset();
      readMoveForward();
      recordsSinceSync_++;
    }
    if (Clock::now() >= tick) {
      // The time limit matters for a slow stream, whose records would not reach SyncEveryRecords
      // for long. Without new records nothing is flushed.
      if (recordsSinceSync_ != 0) needSync = true;
      tick = Clock::now() + period;
    }
    {
      LockSoon(mu_);
      std::lock_guard lock(mu_, std::adopt_lock);
      // Takes every kind of request, unlike takeWritesLocked, because this is the thread that
      // handles Empty, skip and exit.
      batch_.assign(requests_.begin(), requests_.end());
      requests_.clear();
      for (internal::Request* r : batch_) {
        r->taken = true;
        inFlight_.push_back(r);
        if (r->state.load(std::memory_order_relaxed) == internal::Request::kQueued) {
          markLocked(r, internal::Request::kAccepted);
        }
      }
    }
    if (!batch_.empty() && handle(batch_)) return;
  }
}

// Called without ioMu_. True means that the record held in readAhead_ went into readChan_; false
// covers a request, new data and the end of the time alike, and the caller checks which it was.
bool DiskBasedQueue::waitForWork(bool offer, bool wantData, uint64_t seenWrites,
                                 std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  if (!requests_.empty()) return false;
  if (offer) {
    std::stop_source stop;
    // A copy that shares its state with stop. A request queued after mu_ is released triggers it,
    // even before SendUntil has begun.
    handoff_ = stop;
    lock.unlock();
    const lang::SendStatus st = readChan_.SendUntil(*readAhead_, until, stop.get_token());
    lock.lock();
    handoff_.reset();
    return st == lang::SendStatus::kOk;
  }
  // Must precede the comparison of the write count in the wait below, as notifyReader relies on
  // this order.
  ioWantsData_.store(wantData);
  cv_.wait_until(lock, until,
                 [&] { return !requests_.empty() || (wantData && writeGeneration_.load() != seenWrites); });
  ioWantsData_.store(false);
  return false;
}

// Handles the requests in their order and joins neighbouring writes into one call. Returns true
// only for the exit request, which is the last one accepted.
bool DiskBasedQueue::handle(std::vector<internal::Request*>& batch) {
  size_t i = 0;
  while (i < batch.size()) {
    internal::Request* r = batch[i];
    switch (r->kind) {
      case internal::Request::Kind::kWrite: {
        size_t j = i;
        while (j < batch.size() && batch[j]->kind == internal::Request::Kind::kWrite) ++j;
        std::span<internal::Request* const> writes(batch.data() + i, j - i);
        writeRecords(writes);
        recordsSinceSync_ += static_cast<int64_t>(writes.size());
        answer(writes);
        i = j;
        // Skips the steps below the switch: writeRecords has published the position and these
        // requests are answered already.
        continue;
      }
      case internal::Request::Kind::kEmpty:
        if (lang::error err = deleteAllFiles()) r->response = lang::Fail(err);
        recordsSinceSync_ = 0;
        break;
      case internal::Request::Kind::kSkip:
        if (lang::error err = skipToNextRWFile(false)) r->response = lang::Fail(err);
        needSync = true;
        break;
      case internal::Request::Kind::kExit: {
        std::lock_guard lock(mu_);
        // The exit request is forgotten here rather than answered, because exit waits for the
        // thread to end and not for a state.
        inFlight_.clear();
        return true;
      }
    }
    // Published before the answer, so a caller returning from Empty or a skip already sees the new
    // position in LatestOffset.
    publishWritePosition();
    answer(std::span<internal::Request* const>(&batch[i], 1));
    ++i;
  }
  return false;
}

void DiskBasedQueue::answer(std::span<internal::Request* const> done) {
  LockSoon(mu_);
  std::lock_guard lock(mu_, std::adopt_lock);
  for (internal::Request* r : done) {
    // Removed before it is marked, because the request may cease to exist once its asker sees
    // kDone.
    std::erase(inFlight_, r);
    markLocked(r, internal::Request::kDone);
  }
  // The I/O thread sleeps until there is something to hand to ReadChan.
  if (ioWantsData_) cv_.notify_one();
}

void DiskBasedQueue::notifyReader() {
  // The write was published before this load and the I/O thread sets the
  // flag before it compares the write count: one of them sees the other.
  if (!ioWantsData_.load()) return;
  // Without the lock, the notification could fall between the I/O thread's check and its sleep and
  // be lost.
  std::lock_guard lock(mu_);
  cv_.notify_one();
}

namespace {
// Writes the highest byte first: 5 becomes 0, 0, 0, 5 and 300 becomes 0, 0, 1, 44.
void PutLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}
}  // namespace

// Writes the payloads of consecutive requests, as few writev calls as the
// segment rolls allow, and fills each request's response.
void DiskBasedQueue::writeRecords(std::span<internal::Request* const> writes) {
  // Sized once for the whole batch, like packed below: parts keeps pointers into both until they
  // are written, so neither may grow in between. Callers hold ioMu_.
  writeBuf.resize(writes.size() * 4);
  std::vector<std::string> packed(cfg_->Compress.Message.Enabled ? writes.size() : 0);
  std::vector<std::string_view>& parts = writeParts_;
  parts.clear();
  // Requests of the current chunk: written together into one segment.
  std::vector<size_t>& chunk = writeChunk_;
  chunk.clear();
  // Runs ahead of writePos by the records gathered but not yet written, so that the end of a
  // segment is noticed before the write.
  int64_t pos = writePos;

  auto flush = [&]() -> bool {
    if (chunk.empty()) return true;
    const auto written = writeFile.WriteAll(parts);
    // Records whose bytes all reached the file count as written.
    size_t done = 0;
    for (size_t k : chunk) {
      const size_t len = 4 + (packed.empty() ? writes[k]->payload.size() : packed[k].size());
      if (done + len > written.n) {
        writes[k]->response = lang::Fail(written.err);
        continue;
      }
      done += len;
      writePos += static_cast<int64_t>(len);
      depth_.fetch_add(1);
      // The position given back is the end of the record, where the next one will start.
      writes[k]->response = WritePosition{writeSegmentNum, writePos};
    }
    if (written.err) {
      (void)writeFile.Close();
      // The closed file is opened again for the next record and positioned at writePos, so the
      // gathered position has to start from there too.
      pos = writePos;
    }
    publishWritePosition();
    chunk.clear();
    parts.clear();
    return !written.err;
  };

  for (size_t k = 0; k < writes.size(); ++k) {
    internal::Request* r = writes[k];
    // Files are opened on demand, so a new segment has no file until its first record. The chunk
    // is empty at this point, and a failure concerns this record alone.
    if (!writeFile.IsOpen()) {
      auto f = internal::SegmentFile::Open(GetFileName(writeSegmentNum), O_RDWR | O_CREAT, 0600);
      if (!f) {
        r->response = lang::Fail(f.error());
        continue;
      }
      LOG_TRACEF("disk_queue(%s): writeOne() opened %s", name_, f->Path());
      if (writePos > 0) {
        if (lang::error err = f->Seek(writePos)) {
          r->response = lang::Fail(err);
          continue;
        }
      }
      writeFile = std::move(*f);
      pos = writePos;
    }
    std::string_view stored = r->payload;
    if (!packed.empty()) {
      if (lang::DebugMode()) LOG_TRACEF("compress message: %v %v", readSegmentFileNum, readPos);
      auto z = zstd::ZSTDCompress(std::string(), r->payload, cfg_->Compress.Message.Level);
      if (!z) {
        LOG_ERRORF("diskqueue(%s) failed to compress %v,%v - %s", name_, readSegmentFileNum, readPos, z.error());
        r->response = lang::Fail(z.error());
        continue;
      }
      packed[k] = std::move(*z);
      stored = packed[k];
    }
    const int64_t n = static_cast<int64_t>(stored.size());
    // The limits apply to what is stored, so with compression it is the packed size that counts.
    if (n < cfg_->MinMsgSize || n > cfg_->MaxMsgSize) {
      r->response = lang::Fail(errors::Errorf("invalid message write size (%d) minMsgSize=%d maxMsgSize=%d", n,
                                              cfg_->MinMsgSize, cfg_->MaxMsgSize));
      if (!packed.empty()) packed[k].clear();
      continue;
    }
    char* prefix = writeBuf.data() + k * 4;
    PutLength(prefix, static_cast<uint32_t>(n));
    parts.emplace_back(prefix, 4);
    parts.push_back(stored);
    chunk.push_back(k);
    // The limit is tested after adding the record. With a limit of 20 and nine-byte records, 18
    // goes on and 27 ends the segment, so a file may exceed the limit by part of its last record.
    pos += n + 4;
    if (pos < cfg_->MaxBytesPerFile) continue;

    // This record ends the segment: write what is gathered, then roll.
    if (!flush()) continue;
    // A reader in this segment assumed the configured limit as its end. It now gets the real one,
    // by which readOne knows when to move on.
    if (readSegmentFileNum == writeSegmentNum) maxBytesPerFileRead = writePos;
    Notify(name_, WriteComplete, writeSegmentNum);
    writeSegmentNum++;
    writePos = 0;
    pos = 0;
    // The finished segment and the positions in the new one are flushed
    // beside the writes, like every flush: no Put waits for the device.
    syncLater();
    // The flush was requested while the finished file was still open, since syncLater takes the
    // file name from the open writeFile, and after the positions had moved to the new segment.
    recordsSinceSync_ = 0;
    (void)writeFile.Close();
    publishWritePosition();
    // Replaces the answer set by the flush: with a limit of 18, the second nine-byte record
    // reports 1,0 and not 0,18.
    r->response = WritePosition{writeSegmentNum, writePos};
  }
  (void)flush();
}

// Reads the record at readPos without moving it. Where the reader goes next is kept in
// nextReadFileNum and nextReadPos until readMoveForward adopts them.
lang::Result<std::string> DiskBasedQueue::readOne() {
  if (!readFile.IsOpen()) {
    auto f = internal::SegmentFile::Open(GetFileName(readSegmentFileNum), O_RDONLY);
    if (!f) return lang::Fail(f.error());
    if (lang::DebugMode()) LOG_TRACEF("disk_queue(%s): readOne() opened %s", name_, f->Path());
    if (readPos > 0) {
      if (lang::error err = f->Seek(readPos)) return lang::Fail(err);
    }
    maxBytesPerFileRead = cfg_->MaxBytesPerFile;
    // A segment the writer has left no longer grows, so its file size is its end.
    if (readSegmentFileNum < writeSegmentNum) {
      if (auto size = f->Size()) maxBytesPerFileRead = *size;
    }
    readFile = std::move(*f);
    reader.Reset(&readFile);
  }
  // Closing the file makes the next attempt open it anew and seek to readPos, whatever the failed
  // read has consumed.
  auto fail = [&](lang::error err) -> lang::Result<std::string> {
    (void)readFile.Close();
    reader.Reset(nullptr);
    return lang::Fail(err);
  };
  auto n = reader.ReadLength();
  if (!n) return fail(n.error());
  if (*n < cfg_->MinMsgSize || *n > cfg_->MaxMsgSize) {
    return fail(errors::Errorf("invalid message read size (%d)", *n));
  }
  std::string payload;
  if (lang::error err = reader.ReadPayload(payload, static_cast<size_t>(*n))) return fail(err);
  nextReadPos = readPos + *n + 4;
  nextReadFileNum = readSegmentFileNum;
  // In a finished file of 18 bytes, the record at 9 with length 5 leads to 18, so the next read
  // starts at 0 in the following segment. In the writer's segment the reader stays, as more may be
  // added.
  if (readSegmentFileNum < writeSegmentNum && nextReadPos >= maxBytesPerFileRead) {
    (void)readFile.Close();
    reader.Reset(nullptr);
    nextReadFileNum++;
    nextReadPos = 0;
  }
  if (cfg_->Compress.Message.Enabled) {
    if (lang::DebugMode()) LOG_TRACEF("decompress message: %v %v", readSegmentFileNum, readPos);
    auto plain = zstd::ZSTDDecompress(std::string(), payload);
    if (!plain) {
      LOG_ERRORF("diskqueue(%s) failed to decompress %v,%v - %s", name_, readSegmentFileNum, readPos, plain.error());
      return fail(plain.error());
    }
    return std::move(*plain);
  }
  return payload;
}

// Called once the record is in the channel. fetch_sub returns the depth before it, hence the 1
// taken off again.
void DiskBasedQueue::readMoveForward() {
  const int64_t old = readSegmentFileNum;
  readSegmentFileNum = nextReadFileNum;
  readPos = nextReadPos;
  const int64_t depth = depth_.fetch_sub(1) - 1;
  if (old != readSegmentFileNum) {
    needSync = true;
    if (lang::DebugMode()) LOG_TRACEF("queue:%v old file:%v, new file:%v", name_, old, readSegmentFileNum);
    // Registered consumers keep their own positions and may still need the old segment, so it is
    // deleted only without them.
    if (!hasConsumers()) {
      const std::string file = GetFileName(old);
      if (util::FileExists(file)) {
        LOG_DEBUGF("queue:%v delete old file:%v, new file:%v", name_, file, readSegmentFileNum);
        std::error_code ec;
        if (!std::filesystem::remove(file, ec) && ec) {
          LOG_ERRORF("failed to Remove(%s) - %s", file, util::PathError("remove", file, ec.value()));
        }
      }
    }
  }
  checkTailCorruption(depth);
}

// A reader that has caught up must find a depth of 0; another value is logged and reset. A read
// position beyond the writer cannot be continued from, so both go to a new segment.
void DiskBasedQueue::checkTailCorruption(int64_t depth) {
  if (readSegmentFileNum < writeSegmentNum || readPos < writePos) return;
  if (depth != 0) {
    if (depth < 0) {
      LOG_ERRORF("diskqueue(%s) negative depth at tail (%d), metadata corruption, resetting 0...", name_, depth);
    } else {
      LOG_ERRORF("diskqueue(%s) positive depth at tail (%d), data loss, resetting 0...", name_, depth);
    }
    depth_.store(0);
    needSync = true;
  }
  if (readSegmentFileNum == writeSegmentNum && readPos == writePos) return;
  if (readSegmentFileNum > writeSegmentNum) {
    LOG_ERRORF(
        "diskqueue(%s) readSegmentFileNum > writeSegmentNum (%d > %d), corruption, skipping to next writeSegmentNum "
        "and resetting 0...",
        name_, readSegmentFileNum, writeSegmentNum);
  }
  if (readPos > writePos) {
    LOG_ERRORF("diskqueue(%s) readPos > writePos (%d > %d), corruption, skipping to next writeSegmentNum and "
               "resetting 0...",
               name_, readPos, writePos);
  }
  (void)skipToNextRWFile(true);
  needSync = true;
}

void DiskBasedQueue::handleReadError() {
  // The unreadable segment is also the one being written, so the writer leaves it first and new
  // records go to a file of their own.
  if (readSegmentFileNum == writeSegmentNum) {
    (void)writeFile.Close();
    writeSegmentNum++;
    writePos = 0;
  }
  if (!hasConsumers()) {
    const std::string bad = GetFileName(readSegmentFileNum);
    if (util::FileExists(bad)) {
      const std::string renamed = bad + ".bad";
      LOG_WARNF("diskqueue(%s) jump to next file and saving bad file as %s", name_, renamed);
      std::error_code ec;
      std::filesystem::rename(bad, renamed, ec);
      if (ec) LOG_ERRORF("diskqueue(%s) failed to rename bad diskqueue file %s to %s", name_, bad, renamed);
    }
    // Moves on even if the rename failed; staying would meet the same error again.
    readSegmentFileNum++;
    readPos = 0;
    nextReadFileNum = readSegmentFileNum;
    nextReadPos = 0;
    needSync = true;
    return;
  }
  // With consumers registered, the file is left in place for them and the I/O thread stops
  // reading.
  consumerMode = true;
}

// Moves reader and writer together to the start of an unused segment and sets the depth to 0. With
// reading at 2 and writing at 5, both continue at 6,0; with del set, the files 2 to 5 are removed.
lang::error DiskBasedQueue::skipToNextRWFile(bool del) {
  // A flush still running must not write back positions this drops.
  drainFlusher(true);
  readAhead_.reset();
  (void)readFile.Close();
  reader.Reset(nullptr);
  if (writeFile.IsOpen()) {
    if (lang::error err = writeFile.Sync()) LOG_ERRORF("diskqueue(%s) failed to sync - %s", name_, err);
    // The panic ends the I/O loop, whose guard answers the waiting requests with this error.
    if (lang::error err = writeFile.Close()) throw lang::Panic(err);
  }
  lang::error result;
  if (del) {
    for (int64_t i = readSegmentFileNum; i <= writeSegmentNum; ++i) {
      const std::string file = GetFileName(i);
      std::error_code ec;
      if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        lang::error err = util::PathError("remove", file, ec.value());
        LOG_ERRORF("diskqueue(%s) failed to remove data file - %s", name_, err);
        result = err;
      }
    }
  }
  writeSegmentNum++;
  writePos = 0;
  readPos = 0;
  nextReadPos = 0;
  readSegmentFileNum = writeSegmentNum;
  nextReadFileNum = writeSegmentNum;
  depth_.store(0);
  publishWritePosition();
  return result;
}

// The segment number in memory keeps counting, so new records do not reuse the name of a deleted
// file. If both steps fail, the metadata error is returned.
lang::error DiskBasedQueue::deleteAllFiles() {
  lang::error err = skipToNextRWFile(true);
  std::error_code ec;
  if (!std::filesystem::remove(metaPath_, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    lang::error rerr = util::PathError("remove", metaPath_, ec.value());
    LOG_ERRORF("diskqueue(%s) failed to remove metadata file - %s", name_, rerr);
    return rerr;
  }
  return err;
}

// ---- positions and consumers ---------------------------------------------------------

void DiskBasedQueue::publishWritePosition() {
  {
    // Segment and position change together, so a reader cannot combine the new segment with the
    // old position.
    std::lock_guard lock(positionMu_);
    publishedWriteSegment_ = writeSegmentNum;
    publishedWritePos_ = writePos;
  }
  writeGeneration_.fetch_add(1);
}

queue::Offset DiskBasedQueue::LatestOffset() const {
  std::lock_guard lock(positionMu_);
  return queue::NewOffset(publishedWriteSegment_, publishedWritePos_);
}

DiskBasedQueue::ReadContextResult DiskBasedQueue::ReadContext() const {
  const int64_t segment = LatestOffset().Segment;
  return ReadContextResult{GetFileName(segment), segment};
}

std::string DiskBasedQueue::GetFileName(int64_t segment) const { return disk_queue::GetFileName(name_, segment); }

void DiskBasedQueue::UpdateSegmentConsumerInReading(const std::string& consumer_id, int64_t segment) {
  std::lock_guard lock(readingMu_);
  consumersInReading_[consumer_id] = segment;
}

void DiskBasedQueue::DeleteSegmentConsumerInReading(const std::string& consumer_id) {
  std::lock_guard lock(readingMu_);
  consumersInReading_.erase(consumer_id);
}

std::map<std::string, int64_t> DiskBasedQueue::SegmentsInReading() const {
  std::lock_guard lock(readingMu_);
  return consumersInReading_;
}

bool DiskBasedQueue::hasConsumers() const { return !queue::GetConsumerConfigsByQueueID(name_).empty(); }

// The consumer shares ownership of the queue and keeps it alive. It is returned along with an
// error too, so the caller can position it again.
AcquireConsumerResult DiskBasedQueue::AcquireConsumer(const queue::QueueConfigPtr& q,
                                                      const queue::ConsumerConfigPtr& c,
                                                      const queue::Offset& offset) {
  auto consumer = std::make_shared<Consumer>(shared_from_this(), q, c, offset.Version);
  if (lang::DebugMode()) {
    LOG_DEBUGF("acquire consumer:%v, %v, %v, %v", consumer->ID, q->ID, c->Key(), offset.EncodeToString());
  }
  lang::error err = consumer->ResetOffset(offset.Segment, offset.Position);
  return AcquireConsumerResult{consumer, err};
}

// ---- metadata -------------------------------------------------------------------------

lang::error DiskBasedQueue::persistMetaData() {
  // Reads the live positions, so callers hold ioMu_ or run before the threads start.
  return persistMetaData(internal::Metadata{depth_.load(), readSegmentFileNum, readPos, writeSegmentNum, writePos});
}

lang::error DiskBasedQueue::persistMetaData(const internal::Metadata& m) {
  // The flush thread and a direct sync may both get here; the lock keeps their writes apart.
  std::lock_guard lock(metaLock);
  lang::error result;
  lang::RunGuarded([&] { result = internal::WriteMetadataFile(metaPath_, m); },
                   [&](const lang::Panic& p) {
                     LOG_ERROR("error on persist disk_queue metadata,", p.Text());
                     result = p.Error() ? p.Error() : errors::New(p.Text());
                   });
  return result;
}

lang::error DiskBasedQueue::sync() {
  // Lets an older flush finish first, so that it cannot store its positions over the newer ones
  // written below.
  drainFlusher(true);
  if (writeFile.IsOpen()) {
    // The data goes to the device before the metadata that refers to it, and a failed sync leaves
    // the stored positions as they were.
    if (lang::error err = writeFile.Sync()) {
      (void)writeFile.Close();
      return err;
    }
  }
  if (lang::error err = persistMetaData()) return err;
  needSync = false;
  return nullptr;
}

// The periodic flush runs beside the I/O thread, so that no Put waits for
// the device: a Put is acknowledged once written, and the flush only bounds
// how stale "meta.dat" may be after a crash (the start-up recovery counts in
// the records written after it).
void DiskBasedQueue::syncLater() {
  // A snapshot taken under ioMu_, so the flush thread does not need the live positions or that
  // lock.
  FlushJob job{{}, internal::Metadata{depth_.load(), readSegmentFileNum, readPos, writeSegmentNum, writePos}};
  if (writeFile.IsOpen()) job.segmentFiles.push_back(writeFile.Path());
  {
    std::lock_guard lock(flushMu_);
    // A job not begun is replaced, but the segments it would flush are not
    // forgotten: a finished segment is flushed once, after its last write.
    if (flushJob_) {
      for (std::string& file : flushJob_->segmentFiles) {
        if (std::find(job.segmentFiles.begin(), job.segmentFiles.end(), file) == job.segmentFiles.end()) {
          job.segmentFiles.push_back(std::move(file));
        }
      }
    }
    flushJob_ = std::move(job);
  }
  flushCv_.notify_all();
  needSync = false;
}

void DiskBasedQueue::flushLoop() {
  std::unique_lock lock(flushMu_);
  for (;;) {
    flushCv_.wait(lock, [&] { return flushStop_ || flushJob_; });
    // Reached without a job only when stopping. A job still pending at that moment is carried out
    // first.
    if (!flushJob_) return;
    FlushJob job = std::move(*flushJob_);
    flushJob_.reset();
    // Set in the same locked section that takes the job, so drainFlusher cannot see an idle thread
    // in between.
    flushBusy_ = true;
    lock.unlock();
    lang::RunGuarded(
        [&] {
          lang::error err;
          for (const std::string& file : job.segmentFiles) {
            // Any descriptor of the file flushes its data; the writer's own may be closed meanwhile.
            auto f = internal::SegmentFile::Open(file, O_RDONLY);
            lang::error ferr;
            if (f) {
              ferr = f->Sync();
            } else if (!lang::Is(f.error(), util::ErrNotExist())) {
              // A segment that no longer exists was removed after it was read and needs no flush.
              ferr = f.error();
            }
            if (ferr && !err) err = ferr;
          }
          // Stored only if the segments were flushed, and left out if drainFlusher has dropped the
          // positions.
          if (!err && job.meta) err = persistMetaData(*job.meta);
          if (err) LOG_ERRORF("diskqueue(%s) failed to sync - %s", name_, err);
        },
        [&](const lang::Panic& p) { LOG_ERROR("error on flushing disk_queue,", p.Text()); });
    lock.lock();
    flushBusy_ = false;
    flushCv_.notify_all();
  }
}

void DiskBasedQueue::drainFlusher(bool dropPending) {
  std::unique_lock lock(flushMu_);
  // Its positions are dropped; its segments are still flushed.
  if (dropPending && flushJob_) flushJob_->meta.reset();
  // Waits for a running job as well, including its metadata. Callers may hold ioMu_, because
  // flushLoop does not take it.
  flushCv_.wait(lock, [&] { return !flushBusy_ && !flushJob_; });
}

void DiskBasedQueue::stopFlusher() {
  {
    std::lock_guard lock(flushMu_);
    // Changed under the lock so that the flush thread cannot miss it between its check and its
    // wait.
    flushStop_ = true;
  }
  flushCv_.notify_all();
  if (flushThread_.joinable()) flushThread_.join();
}

}  // namespace framework::modules::queue::disk_queue
