/*
 * Exercises a pipe pair through its public interface: transfer in both directions, short and
 * merged reads, the four-chunk limit, deadlines and closing. Tests that need a call to block start
 * a helper thread which later reads, writes or closes. Those threads are declared after the pair,
 * so they are joined before the pair is destroyed.
 */
#include "framework/lib/briskhttp/pipe_conns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace framework::lib::briskhttp {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Does one Read of up to n bytes and drops its error, so an empty result can mean a failure as
// well as no data.
std::string ReadSome(Conn& c, size_t n) {
  std::string buf(n, '\0');
  IOResult r = c.Read(std::span<char>(buf.data(), buf.size()));
  buf.resize(r.n);
  return buf;
}

TEST(PipeConns, BothDirections) {
  auto pc = NewPipeConns();
  ASSERT_FALSE(pc->Conn1().Write("ping").err);
  EXPECT_EQ(ReadSome(pc->Conn2(), 16), "ping");
  ASSERT_FALSE(pc->Conn2().Write("pong").err);
  EXPECT_EQ(ReadSome(pc->Conn1(), 16), "pong");
  EXPECT_EQ(pc->Conn1().LocalAddr()->Network(), "pipe");
  EXPECT_EQ(pc->Conn2().RemoteAddr()->String(), "pipe");
}

// Three writes make three chunks, yet one read returns them joined: Read waits for the first chunk
// only and then takes the rest without blocking.
TEST(PipeConns, ReadTakesEveryQueuedChunkWithoutWaiting) {
  auto pc = NewPipeConns();
  pc->Conn1().Write("ab");
  pc->Conn1().Write("cd");
  pc->Conn1().Write("e");
  EXPECT_EQ(ReadSome(pc->Conn2(), 100), "abcde");
  // A short span leaves the rest of the chunk for the next read.
  pc->Conn1().Write("0123456789");
  EXPECT_EQ(ReadSome(pc->Conn2(), 4), "0123");
  EXPECT_EQ(ReadSome(pc->Conn2(), 100), "456789");
  // A span of length 0 reads nothing and succeeds.
  IOResult r = pc->Conn2().Read(std::span<char>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

// Four one-byte writes fill the queue, so the fifth has to wait; each row ends that wait in a
// different way.
TEST(PipeConns, FifthWriteWaitsForRoomDeadlineOrClose) {
  struct {
    const char* name;
    const char* want;  // error text, or "" for success
  } rows[] = {{"reader takes a chunk", ""}, {"write deadline", "timeout"}, {"close", "connection closed"}};
  for (const auto& row : rows) {
    auto pc = NewPipeConns();
    Conn& w = pc->Conn1();
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(w.Write("x").err) << row.name << " write " << i;
    std::string name = row.name;
    // The deadline of 50 ms passes well before the helper wakes at 100 ms, and in this row the
    // helper does nothing, so only the deadline can end the write.
    if (name == "write deadline") w.SetWriteDeadline(system_clock::now() + milliseconds(50));
    std::jthread helper([&] {
      std::this_thread::sleep_for(milliseconds(100));
      // Reading one byte is enough, since taking a chunk off the queue frees its slot at once.
      if (name == "reader takes a chunk") ReadSome(pc->Conn2(), 1);
      if (name == "close") pc->Close();
    });
    IOResult r = w.Write("fifth");
    if (std::string_view(row.want).empty()) {
      EXPECT_FALSE(r.err) << row.name;
      EXPECT_EQ(r.n, 5u) << row.name;
    } else {
      ASSERT_TRUE(r.err) << row.name;
      EXPECT_EQ(r.err.Error(), row.want) << row.name;
      EXPECT_EQ(r.n, 0u) << row.name;
    }
    helper.join();
    if (name == "write deadline") {
      EXPECT_TRUE(lang::IsTimeout(r.err));
      EXPECT_EQ(r.err, ErrPipeTimeout());
      // Expired: the next write that would wait fails at once.
      auto start = std::chrono::steady_clock::now();
      // The queue is still full here, so this write reaches the deadline check. The bound of 5
      // seconds is wide to allow for slow machines; it only has to tell failing from hanging.
      EXPECT_EQ(w.Write("again").err, ErrPipeTimeout());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
  }
}

TEST(PipeConns, CloseLetsQueuedDataBeReadThenEOF) {
  auto pc = NewPipeConns();
  pc->Conn1().Write("last words");
  pc->Conn1().Close();
  EXPECT_EQ(ReadSome(pc->Conn2(), 100), "last words");
  char buf[8];
  IOResult r = pc->Conn2().Read(buf);
  EXPECT_EQ(r.err, ErrEOF());
  // Closing through one end stops writes on both, as the ends share one closed flag.
  EXPECT_EQ(pc->Conn2().Write("x").err.Error(), "connection closed");
  EXPECT_EQ(pc->Conn1().Write("x").err, errPipeConnectionClosed());
  EXPECT_FALSE(pc->Close()) << "closing again succeeds";
}

TEST(PipeConns, ReadDeadline) {
  auto pc = NewPipeConns();
  char buf[8];
  pc->Conn2().SetReadDeadline(system_clock::now() - milliseconds(1));
  IOResult r = pc->Conn2().Read(buf);
  EXPECT_EQ(r.err, ErrPipeTimeout());
  // Data already queued is still returned.
  pc->Conn1().Write("ok");
  // The deadline is still expired, but the queue is tried first. Once "ok" is copied, the second
  // fetch may not block, so the read ends without a time-out.
  r = pc->Conn2().Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string_view(buf, r.n), "ok");
  // A deadline in the future ends a waiting read.
  pc->Conn2().SetReadDeadline(system_clock::now() + milliseconds(50));
  r = pc->Conn2().Read(buf);
  EXPECT_EQ(r.err, ErrPipeTimeout());
  // The zero time removes the deadline: the read waits for data.
  pc->Conn2().SetReadDeadline(lang::Time{});
  std::jthread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pc->Conn1().Write("late");
  });
  r = pc->Conn2().Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string_view(buf, r.n), "late");
}

// With 2000 writes and room for 4 chunks, the writer can keep going only as the reader drains,
// which exercises waiting and waking on both sides.
TEST(PipeConns, ConcurrentStream) {
  auto pc = NewPipeConns();
  constexpr int kWrites = 2000;
  std::jthread writer([&] {
    for (int i = 0; i < kWrites; ++i) pc->Conn1().Write(std::to_string(i % 10));
    // Closed right after the last write, while chunks may still be queued; the reader must get
    // them before EOF.
    pc->Conn1().Close();
  });
  std::string got;
  char buf[64];
  for (;;) {
    IOResult r = pc->Conn2().Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_EQ(r.err, ErrEOF());
      break;
    }
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kWrites));
  // Byte i was written as the digit i % 10, so a lost, repeated or swapped chunk shows up as a
  // wrong digit or a wrong total.
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(got[i], '0' + i % 10) << i;
}

}  // namespace
}  // namespace framework::lib::briskhttp
