/*
 * Exercises the worker pool with fake connections and real threads, then the per-address
 * connection counter on its own. Pool tests follow one path: Serve hands a connection to a worker,
 * the worker function returns, and the pool closes the connection or leaves it open before it
 * reports the state. Since that happens on other threads, the tests poll with WaitFor on atomics
 * or under the gate's mutex before they check results. The counter tests run on the test thread
 * alone.
 */
#include "framework/lib/briskhttp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/wait_for.h"
#include "framework/lib/briskhttp/per_ip_conn.h"

namespace framework::lib::briskhttp {
namespace {

using namespace std::chrono_literals;

// A connection that only counts closes and has a fixed peer address.
class fakeConn final : public Conn {
 public:
  explicit fakeConn(std::string raddr = "10.0.0.5:4711", std::string network = "tcp")
      : raddr_(std::make_shared<NetAddr>(NetAddr{std::move(network), std::move(raddr)})),
        laddr_(std::make_shared<NetAddr>(NetAddr{"tcp", "127.0.0.1:80"})) {}
  IOResult Read(std::span<char>) override { return {0, ErrEOF()}; }
  IOResult Write(std::string_view p) override { return {p.size(), nullptr}; }
  lang::error Close() override {
    closes++;
    return nullptr;
  }
  lang::error SetDeadline(lang::Time) override { return nullptr; }
  lang::error SetReadDeadline(lang::Time) override { return nullptr; }
  lang::error SetWriteDeadline(lang::Time) override { return nullptr; }
  const AddrPtr& LocalAddr() const override { return laddr_; }
  const AddrPtr& RemoteAddr() const override { return raddr_; }
  // Atomic because a pool worker calls Close while the test thread reads the count.
  std::atomic<int> closes{0};

 private:
  AddrPtr raddr_;
  AddrPtr laddr_;
};

using core::util::testing::WaitFor;

// A worker function that blocks each connection until released and records
// which thread served it.
struct gatedWorker {
  // Guards open and threads; started is atomic so that a test can poll it without the lock.
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;  // connections allowed to finish
  std::atomic<int> started{0};
  std::vector<std::thread::id> threads;

  lang::error serve(const ConnPtr&) {
    std::unique_lock lock(mu);
    threads.push_back(std::this_thread::get_id());
    started++;
    // The predicate makes open a count of permits, so a release that comes before the wait is not
    // lost. Each worker that passes takes one permit, and one releaseOne therefore finishes one
    // connection even though notify_all wakes every waiter.
    cv.wait(lock, [&] { return open > 0; });
    --open;
    return nullptr;
  }
  void releaseOne() {
    std::lock_guard lock(mu);
    ++open;
    cv.notify_all();
  }
};

TEST(WorkerPool, OneWorkerRefusesWhileBusyThenReusesTheSameThread) {
  gatedWorker g;
  std::atomic<int> closedStates{0};
  // Declared after the gate and the counter, so it is destroyed first and its threads are joined
  // while the objects they use still exist.
  workerPool wp;
  wp.MaxWorkersCount = 1;
  wp.WorkerFunc = [&](const ConnPtr& c) { return g.serve(c); };
  wp.connState = [&](Conn*, ConnState s) {
    if (s == ConnClosed) closedStates++;
  };
  wp.Start();
  auto c1 = std::make_shared<fakeConn>();
  ASSERT_TRUE(wp.Serve(c1));
  ASSERT_TRUE(WaitFor([&] { return g.started == 1; }));
  EXPECT_FALSE(wp.Serve(std::make_shared<fakeConn>())) << "the only worker is busy";
  g.releaseOne();
  // The pool reports ConnClosed only after Close has returned, so the close count can be checked
  // right after this wait.
  ASSERT_TRUE(WaitFor([&] { return closedStates == 1; }));
  EXPECT_EQ(c1->closes, 1) << "the worker closes a served connection";
  // The worker goes idle right after reporting; Serve finds it then.
  ASSERT_TRUE(WaitFor([&] { return wp.Serve(std::make_shared<fakeConn>()); }));
  ASSERT_TRUE(WaitFor([&] { return g.started == 2; }));
  g.releaseOne();
  ASSERT_TRUE(WaitFor([&] { return closedStates == 2; }));
  // Reading threads without the lock works here: two closed states mean both serve calls have
  // returned, so nothing appends any more.
  EXPECT_EQ(g.threads[0], g.threads[1]) << "the idle worker took the next connection";
  EXPECT_EQ(wp.workersCountForTest(), 1);
  wp.Stop();
  wp.Wait();
  EXPECT_EQ(wp.workersCountForTest(), 0);
}

TEST(WorkerPool, HijackedConnectionIsLeftOpen) {
  std::atomic<int> hijacked{0};
  workerPool wp;
  wp.MaxWorkersCount = 2;
  wp.WorkerFunc = [](const ConnPtr&) { return errHijacked(); };
  wp.connState = [&](Conn*, ConnState s) {
    if (s == ConnHijacked) hijacked++;
  };
  wp.Start();
  auto c = std::make_shared<fakeConn>();
  ASSERT_TRUE(wp.Serve(c));
  ASSERT_TRUE(WaitFor([&] { return hijacked == 1; }));
  // The hijacked branch reports the state and skips Close, so no later close by the worker can
  // follow this check.
  EXPECT_EQ(c->closes, 0);
  wp.Stop();
  wp.Wait();
}

TEST(WorkerPool, IdleWorkersAgeOutAfterTheIdleDuration) {
  struct {
    const char* name;
    lang::Duration idle;
    bool ends;
  } rows[] = {
      {"idle past the duration", lang::Duration::Milliseconds(30), true},
      {"young", lang::Duration::Seconds(60), false},
  };
  for (const auto& row : rows) {
    workerPool wp;
    wp.MaxWorkersCount = 4;
    wp.MaxIdleWorkerDuration = row.idle;
    std::atomic<int> served{0};
    wp.WorkerFunc = [&](const ConnPtr&) {
      served++;
      return lang::error();
    };
    wp.Start();
    ASSERT_TRUE(wp.Serve(std::make_shared<fakeConn>())) << row.name;
    ASSERT_TRUE(WaitFor([&] { return served == 1; })) << row.name;
    if (row.ends) {
      EXPECT_TRUE(WaitFor([&] { return wp.workersCountForTest() == 0; })) << row.name;
    } else {
      // Longer than the 30 ms of the other row, yet far below this row's 60 seconds, so the worker
      // must still be alive.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(wp.workersCountForTest(), 1) << row.name;
    }
    wp.Stop();
    wp.Wait();
    EXPECT_EQ(wp.workersCountForTest(), 0) << row.name;
  }
}

TEST(WorkerPool, StopEndsIdleAtOnceAndBusyAfterTheirConnection) {
  gatedWorker g;
  workerPool wp;
  wp.MaxWorkersCount = 2;
  wp.WorkerFunc = [&](const ConnPtr& c) { return g.serve(c); };
  wp.Start();
  ASSERT_TRUE(wp.Serve(std::make_shared<fakeConn>()));
  ASSERT_TRUE(wp.Serve(std::make_shared<fakeConn>()));
  ASSERT_TRUE(WaitFor([&] { return g.started == 2; }));
  g.releaseOne();
  // One worker is idle now (in ready), the other busy.
  ASSERT_TRUE(WaitFor([&] {
    // The permit is back to zero once one of the two workers has taken it; which one does not
    // matter.
    std::lock_guard lock(g.mu);
    return g.open == 0;
  }));
  // Taking the permit is not the end of the turn: the worker still has to close its connection and
  // go back to the pool before it counts as idle.
  std::this_thread::sleep_for(20ms);
  wp.Stop();
  ASSERT_TRUE(WaitFor([&] { return wp.workersCountForTest() == 1; })) << "the idle worker ended";
  // Must come before Wait, which joins the second worker; without a permit that worker would stay
  // blocked in the gate and Wait would not return.
  g.releaseOne();
  wp.Wait();
  EXPECT_EQ(wp.workersCountForTest(), 0);
}

TEST(WorkerPool, StartAndStopMisuse) {
  workerPool wp;
  wp.MaxWorkersCount = 1;
  try {
    wp.Stop();
    FAIL() << "stop before start";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: workerPool wasn't started");
  }
  wp.Start();
  try {
    // The check comes before a new pool is made, so the failed call leaves the running pool in
    // place for the Stop below.
    wp.Start();
    FAIL() << "second start";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: workerPool already started");
  }
  // No Wait is needed, as the destructor skips Stop for a stopped pool but still joins.
  wp.Stop();
}

TEST(PerIPConnCounter, CountsPerAddressAndKeepsZeroEntries) {
  perIPConnCounter counter;
  const ipKey ip = *parseIPKey("10.0.0.5");
  // 10 shifted left by 24 bits, with 5 in the low byte, is 0x0A000005, the four address bytes in
  // network order.
  EXPECT_EQ(ip, ip4Key(10u << 24 | 5u));
  std::vector<ConnPtr> wrapped;
  for (int want = 1; want <= 3; ++want) {
    EXPECT_EQ(counter.Register(ip), want);
    wrapped.push_back(acquirePerIPConn(std::make_shared<fakeConn>(), ip, counter));
  }
  EXPECT_EQ(counter.Register(*parseIPKey("10.0.0.6")), 1) << "another address counts apart";
  EXPECT_FALSE(wrapped[0]->Close());
  EXPECT_EQ(counter.Count(ip), 2);
  // The count stays at 2 instead of falling to 1, so closing a wrapper twice gives up its place
  // just once.
  wrapped[0]->Close();
  EXPECT_EQ(counter.Count(ip), 2) << "a second Close does not count twice";
  wrapped[1]->Close();
  wrapped[2]->Close();
  EXPECT_EQ(counter.Count(ip), 0);
  EXPECT_EQ(counter.Register(ip), 1) << "the entry stayed at zero";
}

TEST(PerIPConnCounter, ClosingTheWrapperClosesTheConnection) {
  perIPConnCounter counter;
  auto inner = std::make_shared<fakeConn>();
  counter.Register(1u);
  ConnPtr w = acquirePerIPConn(inner, ip4Key(1), counter);
  EXPECT_EQ(w->RemoteAddr()->address, "10.0.0.5:4711");
  w->Close();
  EXPECT_EQ(inner->closes, 1);
}

TEST(PerIPConnCounter, UnregisterMisuse) {
  perIPConnCounter counter;
  try {
    counter.Unregister(7u);
    FAIL();
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: perIPConnCounter.Register() wasn't called");
  }
  counter.Register(8u);
  // This counter has been used before, so the next misuse takes the other path: address 7 has no
  // entry, counts down from 0 to -1 and is named in the message.
  counter.Unregister(8u);
  try {
    counter.Unregister(7u);
    FAIL();
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: negative per-ip counter=-1 for ip=7");
  }
}

TEST(PerIPConnCounter, ConnectionKeys) {
  struct {
    const char* name;
    std::string network;
    std::string addr;
    ipKey want;
  } rows[] = {
      {"ipv4", "tcp", "10.0.0.5:4711", ip4Key(0x0A000005)},
      {"ipv6 loopback", "tcp", "[::1]:80", ipKey{0, 1}},
      {"ipv4-mapped ipv6", "tcp", "[::ffff:10.0.0.5]:80", ip4Key(0x0A000005)},
      {"unix socket", "unix", "/tmp/s.sock", ipKey{}},
      {"not an ip", "tcp", "pipe:1", ipKey{}},
  };
  for (const auto& row : rows) {
    // The constructor takes the address first and the network second, the reverse of the row's
    // field order.
    fakeConn c(row.addr, row.network);
    EXPECT_EQ(connIPKey(c), row.want) << row.name;
  }
}

TEST(PerIPConnCounter, AddressHosts) {
  struct {
    std::string_view in, want;
  } rows[] = {{"10.0.0.5:4711", "10.0.0.5"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"host", "host"}};
  // The bare "::1" contains colons but no port, so it must come back whole rather than be cut at
  // its last colon.
  for (const auto& row : rows) EXPECT_EQ(addrHost(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace framework::lib::briskhttp
