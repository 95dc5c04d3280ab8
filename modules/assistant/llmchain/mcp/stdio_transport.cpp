// The stdio transport: a child in a process group of its own, one JSON
// message per line on its pipes. One reader thread drains both its standard
// output (messages) and its standard error (debug log), so a chatty child
// never blocks on a full pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/lib/subprocess/subprocess.h"
#include "modules/assistant/llmchain/mcp/client.h"

namespace modules::assistant::llmchain::mcp {

namespace {

namespace subprocess = framework::lib::subprocess;

// How long the child has to leave after SIGTERM before its group is killed.
constexpr lang::Duration kTerminateGrace = lang::Duration::Seconds(2);
// A longer line of standard error is logged cut.
constexpr size_t kMaxStderrLine = 16 << 10;

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes all of `data` to a non-blocking pipe before `ctx` ends. SIGPIPE is
// held back on this thread while it writes, so a child that went away gives
// EPIPE instead of ending the process.
lang::error WriteAll(const lang::Context& ctx, int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  lang::error result;
  bool sawEPIPE = false;
  while (!data.empty()) {
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);  // short rounds, so the context is looked at
      continue;
    }
    sawEPIPE = n < 0 && errno == EPIPE;
    result = lang::Errorf("write to the server: %s", std::strerror(errno));
    break;
  }
  if (sawEPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(std::string command, std::vector<std::string> args, std::vector<std::string> env)
      : command_(std::move(command)), args_(std::move(args)), env_(std::move(env)) {}
  ~StdioTransport() override { Close(); }

  lang::error Start(const lang::Context& ctx, MessageFunc onMessage, CloseFunc onClose) override {
    subprocess::Options opts;
    opts.argv.push_back(command_);
    opts.argv.insert(opts.argv.end(), args_.begin(), args_.end());
    // Only what a program needs to run: never this server's own environment.
    std::vector<std::string> env;
    for (const char* name : {"PATH", "HOME", "LANG"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), env_.begin(), env_.end());
    opts.env = std::move(env);
    opts.pipeStdin = opts.pipeStdout = opts.pipeStderr = true;
    if (ctx.Done()) return ctx.Err();
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return lang::Errorf("pipe: %s", std::strerror(errno));
    auto child = subprocess::Child::Spawn(opts);
    if (!child) return child.error();
    child_ = std::shared_ptr<subprocess::Child>(std::move(*child));
    SetNonBlocking(child_->StdinFd());
    SetNonBlocking(child_->StdoutFd());
    SetNonBlocking(child_->StderrFd());
    ctx_ = ctx;
    // The reply's end ends the child's group; the reader then sees the
    // pipes close and ends the client's waits. The callback holds the child,
    // so a Close racing with it cannot free it under the callback.
    cancelID_ = ctx.OnCancel([c = child_] { c->Terminate(kTerminateGrace); });
    reader_ = std::jthread([this, onMessage = std::move(onMessage), onClose = std::move(onClose)] {
      onClose(Read(onMessage));
    });
    return nullptr;
  }

  lang::error Send(const lang::Context& ctx, std::string_view message) override {
    std::lock_guard lock(writeMu_);
    if (!child_ || closed_) return ErrTransportClosed();
    std::string line(message);
    line.push_back('\n');
    return WriteAll(ctx, child_->StdinFd(), line);
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    {
      std::lock_guard w(writeMu_);
      closed_ = true;
    }
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    }
    if (child_) {
      ctx_.RemoveOnCancel(cancelID_);
      child_->Terminate(kTerminateGrace);
    }
    if (reader_.joinable()) reader_.join();
    child_.reset();
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  // Reads until the child's standard output ends, a line is too long or
  // Close wakes it; the reason for onClose.
  lang::error Read(const MessageFunc& onMessage) {
    std::string out, err;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen) {
      pollfd fds[3] = {{child_->StdoutFd(), POLLIN, 0}, {errOpen ? child_->StderrFd() : -1, POLLIN, 0},
                       {wake_[0], POLLIN, 0}};
      int n = poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lang::Errorf("poll: %s", std::strerror(errno));
      }
      if (fds[2].revents != 0) return nullptr;  // closing
      if (errOpen && fds[1].revents != 0) {
        ssize_t r = read(child_->StderrFd(), buf, sizeof buf);
        if (r > 0) {
          err.append(buf, static_cast<size_t>(r));
          LogStderrLines(err, false);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          LogStderrLines(err, true);
          errOpen = false;
        }
      }
      if (fds[0].revents != 0) {
        ssize_t r = read(child_->StdoutFd(), buf, sizeof buf);
        if (r > 0) {
          out.append(buf, static_cast<size_t>(r));
          size_t start = 0;
          for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(out.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) onMessage(line);
          }
          out.erase(0, start);
          if (out.size() > kMaxMessageSize) return lang::NewError("server sent a message that is too long");
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          outOpen = false;
        }
      }
    }
    return lang::NewError("server closed its output");
  }

  void LogStderrLines(std::string& err, bool flush) {
    size_t start = 0;
    for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
      LOG_DEBUGF("mcp server [%s]: %s", command_, std::string_view(err).substr(start, nl - start));
    }
    err.erase(0, start);
    if ((flush && !err.empty()) || err.size() > kMaxStderrLine) {
      LOG_DEBUGF("mcp server [%s]: %s", command_, std::string_view(err).substr(0, kMaxStderrLine));
      err.clear();
    }
  }

  std::string command_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::shared_ptr<subprocess::Child> child_;
  lang::Context ctx_;
  uint64_t cancelID_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex writeMu_;
  std::mutex closeMu_;
  bool closed_ = false;  // under writeMu_ (written under both)
  std::jthread reader_;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(std::string command, std::vector<std::string> args,
                                             std::vector<std::string> env) {
  return std::make_unique<StdioTransport>(std::move(command), std::move(args), std::move(env));
}

}  // namespace modules::assistant::llmchain::mcp
