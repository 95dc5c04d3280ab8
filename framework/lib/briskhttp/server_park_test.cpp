#include "framework/lib/briskhttp/server_park.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;

// A connected pair of stream sockets: [0] is parked, [1] is the client.
struct socketPair {
  int fd[2] = {-1, -1};
  socketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~socketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void send(char c) const { ASSERT_EQ(::write(fd[1], &c, 1), 1); }
};

// NextReady until it gives something or a generous limit passes.
void* waitReady(connParker& p) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (void* r = p.NextReady()) return r;
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

TEST(ConnParker, BytesThatArriveWhileServedMakeTheWorkerReadAgain) {
  workerPool wp;  // never started: the poller's hand-overs fail and queue
  connParker p(wp);
  ASSERT_FALSE(p.StartError());
  socketPair sp;
  int run = 0;
  p.WorkerBusy(true);

  ASSERT_EQ(p.Park(7, &run, sp.fd[0], lang::Time{}), connParker::parkResult::kParked);
  sp.send('a');
  EXPECT_EQ(waitReady(p), &run);

  // Served now: the next bytes come before it parks again. Its event is
  // remembered, so parking sends the worker back to read. The event may
  // still be on its way when Park comes first; then it wakes the parked
  // connection instead, and the round is tried again.
  bool readAgain = false;
  for (int round = 0; round < 20 && !readAgain; ++round) {
    sp.send('b');
    (void)p.NextReady();
    const auto res = p.Park(7, &run, sp.fd[0], lang::Time{});
    if (res == connParker::parkResult::kReadAgain) {
      readAgain = true;
    } else {
      ASSERT_EQ(res, connParker::parkResult::kParked) << round;
      ASSERT_EQ(waitReady(p), &run) << round;
    }
  }
  EXPECT_TRUE(readAgain);

  // The remembered event was used up: the connection parks, and nothing
  // wakes it without new bytes.
  ASSERT_EQ(p.Park(7, &run, sp.fd[0], lang::Time{}), connParker::parkResult::kParked);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.NextReady(), nullptr);
  sp.send('c');
  EXPECT_EQ(waitReady(p), &run);

  // A forgotten connection's events are dropped.
  p.Forget(7);
  sp.send('d');
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.NextReady(), nullptr);
  p.WorkerBusy(false);
  p.Drain();
}

TEST(ConnParker, PassedDeadlineWakesTheParkedConnection) {
  workerPool wp;
  connParker p(wp);
  ASSERT_FALSE(p.StartError());
  socketPair sp;
  int run = 0;
  ASSERT_EQ(p.Park(3, &run, sp.fd[0], std::chrono::system_clock::now() + 50ms), connParker::parkResult::kParked);
  EXPECT_EQ(waitReady(p), &run);
  p.Forget(3);
  p.Drain();
}

TEST(ConnParker, DrainWaitsForEveryConnectionParkedWhileItStops) {
  // Threads park connections whose bytes are there, one at a time each,
  // while the parker drains: every Park either is refused or is counted by
  // Drain, so that no connection stays parked once the pool that would
  // resume it has stopped.
  constexpr int kThreads = 4;
  constexpr int kConnsPerThread = 200;
  struct conn {
    socketPair sp;
    std::atomic<bool> resumed{false};
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> resumed{0};
    workerPool wp;
    wp.MaxWorkersCount = 64;
    wp.ResumeFunc = [&](void* run, ConnPtr&) {
      resumed.fetch_add(1);
      static_cast<conn*>(run)->resumed.store(true);
      return errParked();  // nothing to close: the test owns the sockets
    };
    wp.Start();
    std::atomic<int> parked{0};
    {
      connParker p(wp);
      ASSERT_FALSE(p.StartError());
      std::vector<std::unique_ptr<conn>> conns(kThreads * kConnsPerThread);
      for (auto& c : conns) {
        c = std::make_unique<conn>();
        c->sp.send('x');
      }
      std::atomic<int> started{0};
      std::vector<std::jthread> parkers;
      for (int t = 0; t < kThreads; ++t) {
        parkers.emplace_back([&, t] {
          started.fetch_add(1);
          for (int i = 0; i < kConnsPerThread; ++i) {
            const int k = t * kConnsPerThread + i;
            conn& c = *conns[k];
            if (p.Park(uint64_t(k) + 1, &c, c.sp.fd[0], lang::Time{}) != connParker::parkResult::kParked) break;
            parked.fetch_add(1);
            // Woken at once by its bytes; one lost by the drain never is.
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!c.resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          }
        });
      }
      while (started.load() < kThreads) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      p.Drain();
      wp.Stop();
      wp.Wait();
      parkers.clear();
    }
    EXPECT_EQ(resumed.load(), parked.load()) << "round " << round;
  }
}

TEST(TCPConn, ReadNowNeverWaits) {
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  TCPConn c(fd[0]);
  char buf[4];

  IOResult r = c.ReadNow(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(c.ReadDrained());

  struct {
    const char* sent;
    size_t want;
    bool drained;
  } cases[] = {
      {"ab", 2, true},      // fewer than the room: nothing is left behind
      {"abcdef", 4, false},  // the room filled: more may wait
  };
  for (const auto& tc : cases) {
    ASSERT_EQ(::write(fd[1], tc.sent, std::char_traits<char>::length(tc.sent)),
              static_cast<ssize_t>(std::char_traits<char>::length(tc.sent)));
    r = c.ReadNow(buf);
    EXPECT_EQ(r.n, tc.want) << tc.sent;
    EXPECT_FALSE(r.err) << tc.sent;
    EXPECT_EQ(c.ReadDrained(), tc.drained) << tc.sent;
    while (c.ReadNow(buf).n > 0) {
    }
  }

  ::close(fd[1]);
  r = c.ReadNow(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrEOF());
}

TEST(TCPConn, ReadAfterWaitBeforeNextReadStillHonoursTheDeadline) {
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  TCPConn c(fd[0]);
  char buf[8];
  c.SetReadDeadline(std::chrono::system_clock::now() + 30ms);
  c.WaitBeforeNextRead();
  IOResult r = c.Read(buf);
  EXPECT_EQ(r.err, ErrTimeout());

  c.SetReadDeadline(lang::Time{});
  ASSERT_EQ(::write(fd[1], "hi", 2), 2);
  c.WaitBeforeNextRead();
  r = c.Read(buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  ::close(fd[1]);
}

}  // namespace
}  // namespace framework::lib::briskhttp
