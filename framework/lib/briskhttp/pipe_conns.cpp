/*
 * Carries bytes between two in-memory ends over two bounded queues, one per direction. Write
 * copies its bytes into a pooled chunk and pushes it; Read at the other end pops chunks, copies
 * them out and returns them to the pool. A queue's mutex and condition variable serve both its
 * writer waiting for room and its reader waiting for data. Closing either end sets one flag for
 * the whole pair and wakes the waiters of both queues.
 */
#include "framework/lib/briskhttp/pipe_conns.h"

#include <chrono>
#include <cstring>

#include "framework/core/lang/real_clocks.h"
#include "framework/core/util/object_pool.h"

namespace framework::lib::briskhttp {

namespace {

constexpr size_t kChunkRoom = 1024;

class pipeTimeoutError final : public lang::ErrorObject {
 public:
  std::string Error() const override { return "timeout"; }
  bool Timeout() const override { return true; }
  std::string TypeName() const override { return "*briskhttputil.timeoutError"; }
};

struct chunkFactory : internal::pipeChunk {
  chunkFactory() { b.reserve(kChunkRoom); }
};

// Allocated once and not destroyed, so chunks can still be released while other static objects are
// being torn down.
core::util::ObjectPool<chunkFactory>& chunkPool() {
  static auto* p = new core::util::ObjectPool<chunkFactory>();
  return *p;
}

internal::pipeChunk* acquireChunk() { return chunkPool().Get(); }

void releaseChunk(internal::pipeChunk* c) {
  // The downcast holds because chunks come from acquireChunk, which hands out chunkFactory
  // objects. Keep it that way: pipeChunk has no virtual destructor, so the pool has to see the
  // real type.
  if (c != nullptr) chunkPool().Put(static_cast<chunkFactory*>(c));
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The steady-clock form of a deadline given as a time of day.
int64_t toSteadyDeadline(lang::Time t) {
  if (t == lang::Time{}) return internal::pipeConn::kNoDeadline;
  const int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lang::SteadyAt(t).time_since_epoch()).count();
  // A deadline already reached becomes kExpired, which the waiting loops recognise without reading
  // the clock.
  if (at <= steadyNowNs()) return internal::pipeConn::kExpired;
  return at;
}

std::chrono::steady_clock::time_point steadyPoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

const AddrPtr& pipeAddr() {
  static const AddrPtr a = std::make_shared<NetAddr>(NetAddr{"pipe", "pipe"});
  return a;
}

}  // namespace

const lang::error& errPipeConnectionClosed() {
  static const lang::error& err = *new lang::error(lang::NewError("connection closed"));
  return err;
}

const lang::error& ErrPipeTimeout() {
  static const lang::error& err = *new lang::error(std::make_shared<pipeTimeoutError>());
  return err;
}

namespace internal {

bool pipeQueue::tryPush(pipeChunk* c) {
  if (count == kCapacity) return false;
  // The free slot follows the last queued chunk and wraps round: with head = 3 and count = 2 it is
  // (3 + 2) % 4 = 1.
  ring[(head + count) % kCapacity] = c;
  ++count;
  return true;
}

pipeChunk* pipeQueue::tryPop() {
  if (count == 0) return nullptr;
  pipeChunk* c = ring[head];
  head = (head + 1) % kCapacity;
  --count;
  return c;
}

pipeQueue::~pipeQueue() {
  while (pipeChunk* c = tryPop()) releaseChunk(c);
}

pipeConn::~pipeConn() { releaseChunk(b_); }

// Queues all of p as one chunk or nothing, so the returned count is p.size() or 0. The chunk
// belongs to this call until tryPush succeeds, hence the release on each failing path.
IOResult pipeConn::Write(std::string_view p) {
  pipeChunk* b = acquireChunk();
  b->b.assign(p.data(), p.size());
  if (pc_->closed()) {
    releaseChunk(b);
    return {0, errPipeConnectionClosed()};
  }
  std::unique_lock lock(wCh_->mu);
  // Room in the queue is tried before the deadline is looked at, so an expired deadline fails only
  // a write that would have to wait.
  if (wCh_->tryPush(b)) {
    lock.unlock();
    // Reader and writer wait on the same condition variable; notify_one could wake the wrong one.
    wCh_->cv.notify_all();
    return {p.size(), nullptr};
  }
  // Loaded once per call, so a deadline set during the wait applies from the next Write.
  const int64_t deadline = writeDeadline_.load();
  for (;;) {
    if (pc_->closed()) {
      lock.unlock();
      releaseChunk(b);
      return {0, errPipeConnectionClosed()};
    }
    if (wCh_->tryPush(b)) {
      lock.unlock();
      wCh_->cv.notify_all();
      return {p.size(), nullptr};
    }
    if (deadline == kExpired || (deadline != kNoDeadline && steadyNowNs() >= deadline)) {
      writeDeadline_.store(kExpired);
      lock.unlock();
      releaseChunk(b);
      return {0, ErrPipeTimeout()};
    }
    if (deadline == kNoDeadline) {
      wCh_->cv.wait(lock);
    } else {
      wCh_->cv.wait_until(lock, steadyPoint(deadline));
    }
  }
}

lang::error pipeConn::readNextChunk(bool mayBlock) {
  // The finished chunk goes back first and b_ is cleared, so that after an error the next Read
  // fetches again instead of touching a released chunk.
  releaseChunk(b_);
  b_ = nullptr;
  off_ = 0;
  std::unique_lock lock(rCh_->mu);
  if (pipeChunk* c = rCh_->tryPop()) {
    b_ = c;
    lock.unlock();
    rCh_->cv.notify_all();
    return nullptr;
  }
  if (!mayBlock) return ErrEOF();  // "would block": the caller ends the read
  const int64_t deadline = readDeadline_.load();
  for (;;) {
    if (pipeChunk* c = rCh_->tryPop()) {
      b_ = c;
      lock.unlock();
      rCh_->cv.notify_all();
      return nullptr;
    }
    // Chunks queued before the close or the deadline are still taken above.
    if (pc_->closed()) return ErrEOF();
    if (deadline == kExpired || (deadline != kNoDeadline && steadyNowNs() >= deadline)) {
      readDeadline_.store(kExpired);
      return ErrPipeTimeout();
    }
    if (deadline == kNoDeadline) {
      rCh_->cv.wait(lock);
    } else {
      rCh_->cv.wait_until(lock, steadyPoint(deadline));
    }
  }
}

// Waits for the first chunk at most, then takes what is already queued until p is full. With "ab"
// and "cd" queued and 3 bytes of room it returns "abc" and leaves off_ at 1 for the next call.
IOResult pipeConn::Read(std::span<char> p) {
  bool mayBlock = true;
  size_t nn = 0;
  while (nn < p.size()) {
    if (b_ == nullptr || off_ == b_->b.size()) {
      if (lang::error err = readNextChunk(mayBlock)) {
        // Bytes are already copied, so an empty queue ends the read with success; a close is
        // reported by the next call.
        if (!mayBlock) return {nn, nullptr};
        return {nn, err};
      }
    }
    const size_t n = std::min(p.size() - nn, b_->b.size() - off_);
    std::memcpy(p.data() + nn, b_->b.data() + off_, n);
    off_ += n;
    nn += n;
    mayBlock = false;
  }
  return {nn, nullptr};
}

lang::error pipeConn::Close() { return pc_->Close(); }

lang::error pipeConn::SetDeadline(lang::Time t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
  return nullptr;
}

lang::error pipeConn::SetReadDeadline(lang::Time t) {
  readDeadline_.store(toSteadyDeadline(t));
  // A waiting read picks the new deadline up on its next fetch.
  return nullptr;
}

lang::error pipeConn::SetWriteDeadline(lang::Time t) {
  writeDeadline_.store(toSteadyDeadline(t));
  return nullptr;
}

const AddrPtr& pipeConn::LocalAddr() const { return pipeAddr(); }
const AddrPtr& pipeConn::RemoteAddr() const { return pipeAddr(); }

}  // namespace internal

// The queues are crossed: what c1_ writes to q12_ is what c2_ reads, and q21_ runs the other way.
PipeConns::PipeConns() : c1_(this, &q21_, &q12_), c2_(this, &q12_, &q21_) {}

lang::error PipeConns::Close() {
  std::lock_guard stop(stopChLock_);
  if (stopped_.load()) return nullptr;
  {
    // Set the flag under both queue locks so that no waiter misses it.
    std::scoped_lock locks(q12_.mu, q21_.mu);
    stopped_.store(true, std::memory_order_release);
  }
  q12_.cv.notify_all();
  q21_.cv.notify_all();
  return nullptr;
}

std::unique_ptr<PipeConns> NewPipeConns() { return std::make_unique<PipeConns>(); }

}  // namespace framework::lib::briskhttp
