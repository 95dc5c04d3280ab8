#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "framework/core/lang/clock.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/pipe_conns.h"

namespace framework::lib::briskhttp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A connection and what keeps its peer end open.
struct Pair {
  std::shared_ptr<void> keep;
  Conn* reader = nullptr;
};

Pair TCPPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  auto conn = std::make_shared<TCPConn>(fds[0]);
  return {std::shared_ptr<void>(conn.get(), [conn, peer = fds[1]](void*) { ::close(peer); }), conn.get()};
}

Pair PipePair() {
  std::shared_ptr<PipeConns> pc = NewPipeConns();
  return {pc, &pc->Conn2()};
}

// A deadline is given as a time of day on the process clock and then held on
// the steady clock: with a test clock decades away from the wall clock it
// still fires the given time later, and moving the test clock afterwards
// neither brings it forward nor puts it off.
TEST(ConnDeadline, HeldOnTheSteadyClock) {
  lang::FakeClock clock(lang::Time(std::chrono::hours(24 * 365 * 5)));  // 1975
  struct Kind {
    const char* name;
    std::function<Pair()> make;
  } kinds[] = {{"tcp", TCPPair}, {"pipe", PipePair}};
  struct Case {
    const char* name;
    milliseconds in;     // the deadline, from the process clock's now
    lang::Duration move; // the test clock moves this much after it is set
    milliseconds low, high;
  } cases[] = {
      {"ahead", milliseconds(150), lang::Duration(0), milliseconds(120), milliseconds(5000)},
      {"passed", milliseconds(-1), lang::Duration(0), milliseconds(0), milliseconds(100)},
      {"clock moved on", milliseconds(150), lang::Duration::Hours(2), milliseconds(120), milliseconds(5000)},
      {"clock moved back", milliseconds(150), lang::Duration::Hours(-2), milliseconds(120), milliseconds(5000)},
  };
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      Pair p = k.make();
      ASSERT_NE(p.reader, nullptr) << k.name;
      ASSERT_FALSE(p.reader->SetReadDeadline(lang::Now() + c.in)) << k.name << " " << c.name;
      clock.Advance(c.move);
      char buf[8];
      const auto started = steady_clock::now();
      IOResult r = p.reader->Read(buf);
      const auto took = steady_clock::now() - started;
      EXPECT_TRUE(lang::IsTimeout(r.err)) << k.name << " " << c.name;
      EXPECT_GE(took, c.low) << k.name << " " << c.name;
      EXPECT_LT(took, c.high) << k.name << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace framework::lib::briskhttp
