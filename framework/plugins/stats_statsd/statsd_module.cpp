/*
 * Connects the stats facade to a StatsD server. Start reads the `statsd` section, tries the server
 * address once, builds a StatsDSender and registers a handler around it. From then on a nonzero
 * counter change, a gauge, a timing or an absolute value becomes one StatValue named category.key
 * on the sender's queue. Values go out over UDP whichever protocol is configured; with "tcp" the
 * start-up connection is merely held until Stop. Module and handler share ownership of the sender,
 * so Stop closes it rather than destroying it.
 */
#include "framework/plugins/stats_statsd/statsd_module.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"

namespace framework::plugins::stats_statsd {

DESCRIBE_RECORD(StatsDConfig, NO_BASES, (Enabled, R"(config:"enabled")"), (Host, R"(config:"host")"),
                (Port, R"(config:"port")"), (Namespace, R"(config:"namespace")"), (Protocol, R"(config:"protocol")"),
                (IntervalInSeconds, R"(config:"interval_in_seconds")"), (BufferSize, R"(config:"buffer_size")"));

namespace {

namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace facade = framework::core::stats;

constexpr std::chrono::milliseconds kDialLimit{5000};

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A TCP connection to host:port within `limit`; the descriptor.
lang::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds limit) {
  // The deadline is fixed before the name lookup and shared by all addresses: if the lookup takes
  // 1 s of 5 s and the first address 3 s, the next one has about 1 s left.
  auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return lang::Fail(errors::Errorf("dial tcp %s:%d: %v", host, port, std::string(::gai_strerror(rc))));
  }
  std::string reason = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
    // The descriptor handed to the caller is still non-blocking.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        // Writability only says that the attempt has ended, well or badly; SO_ERROR tells which.
        // It is copied into errno because the failure text below is read from there.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    // Taken before close, which may change errno. A later address overwrites it, so the caller
    // sees the last failure.
    reason = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return lang::Fail(errors::Errorf("dial tcp %s:%d: %v", host, port, reason));
}

}  // namespace

void StatsDHandler::Absolute(const std::string& category, const std::string& key, int64_t value) {
  sender_->Put({StatKind::Absolute, category + "." + key, value});
}
void StatsDHandler::Decrement(const std::string& category, const std::string& key) { DecrementBy(category, key, 1); }
// A decrement travels as a negative increment, so both directions merge into one counter. Zero is
// dropped here; otherwise the flush would send a useless line such as `app.c.k:0|c`.
void StatsDHandler::DecrementBy(const std::string& category, const std::string& key, int64_t value) {
  if (value != 0) sender_->Put({StatKind::Increment, category + "." + key, -value});
}
void StatsDHandler::Gauge(const std::string& category, const std::string& key, int64_t value) {
  sender_->Put({StatKind::Gauge, category + "." + key, value});
}
// Values only flow out through this handler, so the reading methods give fixed answers and
// RecordTimestamp does nothing.
lang::Result<lang::Time> StatsDHandler::GetTimestamp(const std::string&, const std::string&) {
  return lang::Fail(errors::New("not support"));
}
void StatsDHandler::Increment(const std::string& category, const std::string& key) { IncrementBy(category, key, 1); }
void StatsDHandler::IncrementBy(const std::string& category, const std::string& key, int64_t value) {
  if (value != 0) sender_->Put({StatKind::Increment, category + "." + key, value});
}
void StatsDHandler::RecordTimestamp(const std::string&, const std::string&, lang::Time) {}
int64_t StatsDHandler::Stat(const std::string&, const std::string&) { return 0; }
std::string StatsDHandler::StatsAll() { return ""; }
void StatsDHandler::Timing(const std::string& category, const std::string& key, int64_t value) {
  sender_->Put({StatKind::Timing, category + "." + key, value});
}

lang::error StatsDModule::Start() {
  // Begins from the defaults, so a repeated Start inherits nothing from the one before. The parse
  // result is ignored: without the section, Enabled stays false and Start succeeds without
  // connecting.
  cfg_ = StatsDConfig{};
  (void)env::ParseConfig("statsd", &cfg_);
  if (!cfg_.Enabled) return nullptr;
  std::string addr = cfg_.Host + ":" + std::to_string(cfg_.Port);
  std::string host = HostName();
  std::string prefix = ReplaceHost(cfg_.Namespace, host);
  LOG_DEBUG("statsd connect to, ", addr, ",prefix:", prefix);
  if (cfg_.Protocol == "tcp") {
    lang::Result<int> fd = DialTCP(cfg_.Host, cfg_.Port, kDialLimit);
    if (!fd) {
      LOG_WARN(fd.error());
      return fd.error();
    }
    conn_ = *fd;
  } else {
    // Shows that the name resolves and a socket can be connected, no more: connecting a UDP socket
    // sends nothing to the peer. The probe closes at the end of this block, and the sender dials
    // its own sockets.
    lang::Result<std::unique_ptr<DatagramConn>> probe = DialUDP(cfg_.Host, cfg_.Port, kDialLimit);
    if (!probe) {
      LOG_WARN(probe.error());
      return probe.error();
    }
  }
  // Negative sizes must be caught as well as the default 0, since the cast to size_t below would
  // turn them into a huge capacity.
  if (cfg_.BufferSize <= 0) cfg_.BufferSize = 100;
  // The sender relies on a positive period.
  int seconds = cfg_.IntervalInSeconds > 0 ? cfg_.IntervalInSeconds : 1;
  // Copied for the dialer, which runs on the sender thread and may outlive this module through the
  // handler's share of the sender; it must not refer to cfg_.
  std::string h = cfg_.Host;
  int p = cfg_.Port;
  sender_ = std::make_shared<StatsDSender>(prefix, host, [h, p] { return DialUDP(h, p, kDialLimit); },
                                           std::chrono::seconds(seconds), static_cast<size_t>(cfg_.BufferSize));
  statsdInited_ = true;
  facade::Register(std::make_shared<StatsDHandler>(sender_));
  return nullptr;
}

// Does no harm when Start left the module disabled or failed, or on a second call: the descriptor
// is then -1, and the sender is null or already closed.
lang::error StatsDModule::Stop() {
  if (conn_ >= 0) {
    ::close(conn_);
    conn_ = -1;
  }
  // The facade still holds the handler; a closed sender drops what comes.
  if (sender_) sender_->Close();
  return nullptr;
}

void Register() { module::RegisterUserPlugin(std::make_shared<StatsDModule>()); }

}  // namespace framework::plugins::stats_statsd
