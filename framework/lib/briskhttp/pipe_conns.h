// File: pipe_conns.h
// PipeConns: a connected pair of in-memory connections. What is written to
// one end is read from the other, in both directions, through the Conn
// interface (read, write, close, deadlines, addresses). The library turns a
// function that writes a body into a readable stream with it
// (NewStreamReader, body_stream.h); tests use it as a network stand-in.
//
//   auto pc = NewPipeConns();
//   pc->Conn1().Write("hello");          // queued as one chunk
//   char buf[16];
//   auto r = pc->Conn2().Read(buf);      // "hello"
//   pc->Close();                         // both ends now read the rest, then EOF
//
// Each write passes its bytes as one pooled chunk (1024 bytes of room, more
// when needed); up to 4 chunks per direction are queued before a writer
// waits. One reader and one writer per end may run at the same time as the
// other end's; Close may come from any thread. The pair must outlive every
// use of its ends.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/lib/briskhttp/conn.h"

namespace framework::lib::briskhttp {

// "connection closed": a write to a closed pair.
const lang::error& errPipeConnectionClosed();
// The pipes' own time-out error: "timeout", which reports itself as a
// time-out.
const lang::error& ErrPipeTimeout();

class PipeConns;

namespace internal {

// One chunk of written bytes.
struct pipeChunk {
  std::string b;
};

// The chunks travelling in one direction.
class pipeQueue {
 public:
  static constexpr size_t kCapacity = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::array<pipeChunk*, kCapacity> ring{};
  size_t head = 0;
  size_t count = 0;

  // Under mu.
  bool tryPush(pipeChunk* c);
  pipeChunk* tryPop();
  ~pipeQueue();
};

// One end of the pair.
class pipeConn final : public Conn {
 public:
  static constexpr int64_t kNoDeadline = INT64_MAX;
  static constexpr int64_t kExpired = INT64_MIN;

  pipeConn(PipeConns* pc, pipeQueue* rCh, pipeQueue* wCh) : pc_(pc), rCh_(rCh), wCh_(wCh) {}
  ~pipeConn() override;
  pipeConn(const pipeConn&) = delete;
  pipeConn& operator=(const pipeConn&) = delete;

  IOResult Read(std::span<char> p) override;
  IOResult Write(std::string_view p) override;
  // Closes the whole pair; always succeeds.
  lang::error Close() override;
  lang::error SetDeadline(lang::Time t) override;
  lang::error SetReadDeadline(lang::Time t) override;
  lang::error SetWriteDeadline(lang::Time t) override;
  const AddrPtr& LocalAddr() const override;
  const AddrPtr& RemoteAddr() const override;

 private:
  lang::error readNextChunk(bool mayBlock);

  PipeConns* pc_;
  pipeQueue* rCh_;
  pipeQueue* wCh_;
  pipeChunk* b_ = nullptr;  // the chunk being read
  size_t off_ = 0;          // read position in b_
  // Steady-clock nanoseconds; kNoDeadline or kExpired are special.
  std::atomic<int64_t> readDeadline_{kNoDeadline};
  std::atomic<int64_t> writeDeadline_{kNoDeadline};
};

}  // namespace internal

class PipeConns {
 public:
  PipeConns();
  PipeConns(const PipeConns&) = delete;
  PipeConns& operator=(const PipeConns&) = delete;

  // The first and the second end.
  Conn& Conn1() { return c1_; }
  Conn& Conn2() { return c2_; }
  // Closes the pair (once; later calls do nothing). Always succeeds.
  lang::error Close();
  bool closed() const { return stopped_.load(std::memory_order_acquire); }

 private:
  friend class internal::pipeConn;
  internal::pipeQueue q12_;  // written by c1, read by c2
  internal::pipeQueue q21_;
  std::atomic<bool> stopped_{false};
  std::mutex stopChLock_;
  internal::pipeConn c1_;
  internal::pipeConn c2_;
};

std::unique_ptr<PipeConns> NewPipeConns();

}  // namespace framework::lib::briskhttp
