#include "framework/core/lang/fd_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace framework::core::lang {
namespace {

// Reads a pipe to its end on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(int fd) : thread_([this, fd] {
    char buf[1000];  // small reads, so the writer meets a full pipe often
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }) {}
  std::string Wait() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

// While it lives, SIGALRM interrupts blocked writes every 200 µs (without
// SA_RESTART), so writes into a full pipe come back short or with EINTR.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &sa, &old_);
    const itimerval every{{0, 200}, {0, 200}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interrupts() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

TEST(WriteAll, PartsArriveWholeAndInOrderThroughShortWrites) {
  // One buffer cut into lines lying side by side, parts of their own, empty
  // parts, and more parts than one writev takes.
  std::string joined;
  for (int i = 0; i < 3000; ++i) joined += "line " + std::to_string(i) + "\n";
  std::vector<std::string> own;
  for (int i = 0; i < 700; ++i) own.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
  struct Row {
    const char* name;
    std::vector<std::string_view> parts;
  } rows[] = {
      {"nothing", {}},
      {"one empty part", {std::string_view()}},
      {"one large part", {joined}},
      {"neighbours in one buffer", {}},
      {"separate buffers with empty ones", {}},
  };
  for (size_t at = 0; at < joined.size();) {
    const size_t end = joined.find('\n', at) + 1;
    rows[3].parts.push_back(std::string_view(joined).substr(at, end - at));
    at = end;
  }
  for (const std::string& s : own) rows[4].parts.push_back(s);
  for (const Row& row : rows) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    PipeReader reader(fds[0]);
    FdWrite w;
    {
      Interrupts interrupts;
      w = WriteAll(fds[1], row.parts);
    }
    ::close(fds[1]);
    std::string want;
    for (std::string_view p : row.parts) want += p;
    EXPECT_EQ(w.errnum, 0) << row.name;
    EXPECT_EQ(w.n, static_cast<int64_t>(want.size())) << row.name;
    EXPECT_EQ(reader.Wait(), want) << row.name;
  }
}

TEST(WriteAll, FailureGivesErrnoAndTheBytesWritten) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string_view parts[] = {"a", "bc"};
  const FdWrite w = WriteAll(fd, parts);
  ::close(fd);
  EXPECT_EQ(w.errnum, EBADF);
  EXPECT_EQ(w.n, 0);
}

TEST(WriteAll, StopsAtAFailureAfterAShortWrite) {
  // A file size limit cuts the first write short and fails the next.
  char path[] = "/tmp/fd_write_testXXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string a(1000, 'a'), b(1000, 'b');
  const std::string_view parts[] = {a, b};
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1500;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const FdWrite w = WriteAll(fd, parts);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ::close(fd);
  std::string got(2000, 0);
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  got.resize(static_cast<size_t>(::read(in, got.data(), got.size())));
  ::close(in);
  ::unlink(path);
  EXPECT_EQ(w.errnum, EFBIG);
  EXPECT_EQ(w.n, 1500);
  EXPECT_EQ(got, a + b.substr(0, 500));
}

}  // namespace
}  // namespace framework::core::lang
