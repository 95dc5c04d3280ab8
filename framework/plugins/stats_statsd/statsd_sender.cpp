/*
 * Aggregates queued statistics on one thread and sends them as StatsD text over UDP. Put appends
 * to a bounded queue; run takes one item at a time, merges it into entries_ and flushes when the
 * period is over or a FlushNow request comes up. A flush dials a new socket, turns the entries
 * into lines, packs these into datagrams and forgets the entries that went out. The mutex guards
 * the queue and the closed flag only, so callers are not held up by the lock during network work,
 * though they wait once the queue is full.
 */
#include "framework/plugins/stats_statsd/statsd_sender.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::plugins::stats_statsd {

namespace {

namespace errors = framework::core::errors;

// Counts the line feeds between lines too. It limits how many lines are joined; a single longer
// line is not split.
constexpr size_t kMaxDatagram = 512;

// Owns the descriptor. The socket is connected, so send needs no address, and the error a Write
// reports may stem from an earlier datagram that the peer's host refused.
class UDPConn final : public DatagramConn {
 public:
  explicit UDPConn(int fd) : fd_(fd) {}
  ~UDPConn() override { ::close(fd_); }
  lang::error Write(std::string_view datagram) override {
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      return errors::Errorf("write udp: %v", std::string(std::strerror(errno)));
    }
    return nullptr;
  }

 private:
  int fd_;
};

// The name is the first part of the key in entries_, so it must differ for each kind, or values of
// two kinds would share one entry. It also fixes the order of sending, since the map sorts by key.
const char* KindName(StatKind k) {
  switch (k) {
    case StatKind::Increment: return "Increment";
    case StatKind::Gauge: return "Gauge";
    case StatKind::Timing: return "Timing";
    case StatKind::Absolute: return "Absolute";
  }
  return "";
}

}  // namespace

lang::Result<std::unique_ptr<DatagramConn>> DialUDP(const std::string& host, int port,
                                                    std::chrono::milliseconds limit) {
  (void)limit;  // a UDP "dial" only resolves and binds; it does not wait on the peer
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return lang::Fail(errors::Errorf("dial udp %s:%d: %v", host, port, std::string(::gai_strerror(rc))));
  }
  // Stays unset when no socket could be opened for any address, which gives the "no address" error
  // below. Otherwise it holds the failure of the last connect.
  lang::error last;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return std::unique_ptr<DatagramConn>(std::make_unique<UDPConn>(fd));
    }
    last = errors::Errorf("dial udp %s:%d: %v", host, port, std::string(std::strerror(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!last) last = errors::Errorf("dial udp %s:%d: no address", host, port);
  return lang::Fail(last);
}

// The inserted host is not searched again, and 6 is the length of the placeholder. Text without
// the placeholder comes back unchanged.
std::string ReplaceHost(std::string text, const std::string& host) {
  size_t at = text.find("%HOST%");
  if (at != std::string::npos) text.replace(at, 6, host);
  return text;
}

std::vector<Datagram> PackDatagrams(const std::vector<std::string>& lines) {
  std::vector<Datagram> out;
  Datagram current;
  size_t size = 0;
  for (const std::string& line : lines) {
    // The 1 stands for the line feed before the new line. With 20-byte lines, 24 of them count as
    // 504, and a 25th would make 525, so it opens the next datagram. The Lines check keeps an
    // overlong first line from pushing out an empty datagram.
    if (current.Lines > 0 && size + line.size() + 1 > kMaxDatagram) {
      out.push_back(std::move(current));
      current = Datagram{line, 1};
      size = line.size();
      continue;
    }
    if (current.Lines > 0) current.Text += '\n';
    current.Text += line;
    ++current.Lines;
    size += line.size() + 1;
  }
  if (current.Lines > 0) out.push_back(std::move(current));
  return out;
}

// A capacity of 0 is raised to 1, because Put waits for queue_.size() < capacity_, which could
// never hold for 0.
StatsDSender::StatsDSender(std::string prefix, std::string host, Dialer dial, std::chrono::milliseconds period,
                           size_t capacity)
    : prefix_(std::move(prefix)), host_(std::move(host)), dial_(std::move(dial)), period_(period),
      capacity_(capacity == 0 ? 1 : capacity) {
  // Started in the body, when every member it uses has been constructed. The jthread passes in its
  // own stop token, the one Close triggers.
  thread_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "statsd");
    run(stop);
  });
}

StatsDSender::~StatsDSender() { Close(); }

void StatsDSender::Put(StatValue v) {
  std::unique_lock lock(mu_);
  // The closed flag is part of the condition so that Close also releases callers stuck on a full
  // queue; their values are dropped.
  cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return;
  queue_.push_back(Item{std::move(v), nullptr});
  // Callers waiting for room and the sender waiting for items share one condition variable, so
  // notify_one could wake the wrong side.
  cv_.notify_all();
}

void StatsDSender::FlushNow() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Skips the capacity check, so a flush request gets in even when the queue is full. Being last
    // in the queue, it is reached after the values queued before it have been merged.
    queue_.push_back(Item{{}, done});
    cv_.notify_all();
  }
  f.wait();
}

// Must not be called from the sender thread, which would then join itself. The join waits for a
// flush in progress. A caller who wants the held values sent calls FlushNow first.
void StatsDSender::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void StatsDSender::run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + period_;
  while (!stop.stop_requested()) {
    // Set after the guarded step, so a flush someone waits for is answered
    // even when it failed.
    std::shared_ptr<std::promise<void>> waiting;
    lang::RunGuarded(
        [&] {
          std::optional<Item> item;
          {
            std::unique_lock lock(mu_);
            // Wakes for an item, for Close, for the stop request or when the period ends; in the
            // last case item stays empty and only the time check below acts.
            cv_.wait_until(lock, stop, next, [&] { return !queue_.empty() || closed_; });
            if (closed_ || stop.stop_requested()) {
              // A flush someone waits for must not hang at close.
              for (Item& i : queue_) {
                if (i.flushed) i.flushed->set_value();
              }
              queue_.clear();
              return;
            }
            if (!queue_.empty()) {
              item = std::move(queue_.front());
              queue_.pop_front();
              cv_.notify_all();  // room for a waiting caller
            }
          }
          if (item && item->flushed) {
            waiting = item->flushed;
            flush();
          } else if (item) {
            merge(item->value);
          }
          // Checked after each item as well, so a steady stream of values cannot put off the
          // periodic flush. Counting the new period from now avoids a burst of flushes after a
          // slow one.
          if (std::chrono::steady_clock::now() >= next) {
            flush();
            next = std::chrono::steady_clock::now() + period_;
          }
        },
        [this](const lang::Panic&) {
          LOG_ERROR("Caught panic, flushing stats before throwing the panic again");
          // The failure may lie in the entries themselves; the flush is best effort.
          lang::RunGuarded([this] { flush(); }, [](const lang::Panic&) {});
        });
    if (waiting) waiting->set_value();
  }
}

void StatsDSender::merge(const StatValue& v) {
  std::string key = std::string(KindName(v.Kind)) + "|" + v.Name;
  // The key holds the kind, so a gauge and a timing both named `c.k` stay apart. `fresh` makes the
  // first timing set min and max; against the initial 0, a minimum of 10 would never be recorded.
  auto [it, fresh] = entries_.try_emplace(key, Entry{v.Kind, v.Name, 0, 0, 0, 0, 0, {}});
  Entry& e = it->second;
  switch (v.Kind) {
    case StatKind::Increment: e.sum += v.Value; break;
    case StatKind::Gauge: e.value = v.Value; break;
    case StatKind::Timing:
      if (fresh || v.Value < e.min) e.min = v.Value;
      if (fresh || v.Value > e.max) e.max = v.Value;
      e.sum += v.Value;
      ++e.count;
      break;
    case StatKind::Absolute: e.values.push_back(v.Value); break;
  }
}

std::vector<std::string> StatsDSender::linesOf(const Entry& e) const {
  std::vector<std::string> raw;
  const std::string& n = e.name;
  switch (e.kind) {
    case StatKind::Increment: raw.push_back(lang::Sprintf("%s:%d|c", n, e.sum)); break;
    case StatKind::Gauge:
      // In StatsD a signed gauge value is a change to the current one, so -5 is sent as 0 followed
      // by -5.
      if (e.value < 0) raw.push_back(lang::Sprintf("%s:%d|g", n, int64_t{0}));
      raw.push_back(lang::Sprintf("%s:%d|g", n, e.value));
      break;
    case StatKind::Timing:
      raw.push_back(lang::Sprintf("%s.count:%d|c", n, e.count));
      // Integer division drops the fraction: timings 10 and 15 give 25 / 2 = 12.
      raw.push_back(lang::Sprintf("%s.avg:%d|ms", n, e.count ? e.sum / e.count : 0));
      raw.push_back(lang::Sprintf("%s.min:%d|ms", n, e.min));
      raw.push_back(lang::Sprintf("%s.max:%d|ms", n, e.max));
      break;
    case StatKind::Absolute:
      for (int64_t v : e.values) raw.push_back(lang::Sprintf("%s:%d|a", n, v));
      break;
  }
  // The prefix is added first, so a placeholder left in it is replaced before one in the name.
  for (std::string& line : raw) line = ReplaceHost(prefix_ + line, host_);
  return raw;
}

void StatsDSender::flush() {
  if (entries_.empty()) return;
  conn_.reset();
  lang::Result<std::unique_ptr<DatagramConn>> conn = dial_();
  // Returning here keeps the entries. Later values merge into them, and the next flush tries
  // again.
  if (!conn) {
    LOG_ERROR("Error establishing UDP connection for sending statsd events:", conn.error());
    return;
  }
  conn_ = std::move(*conn);
  // Lines in entry order, each remembering its entry, so that a failed send
  // clears exactly the entries whose lines all went out.
  std::vector<std::string> lines;
  // Map iterators stay valid while nothing is erased, and the entries are left alone until the
  // sending is over.
  std::vector<std::map<std::string, Entry>::iterator> owner;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    for (std::string& line : linesOf(it->second)) {
      lines.push_back(std::move(line));
      owner.push_back(it);
    }
  }
  size_t sent_lines = 0;
  for (const Datagram& d : PackDatagrams(lines)) {
    if (lang::error err = conn_->Write(d.Text)) {
      LOG_ERROR(err);
      // Entries with a line still unsent stay; the rest went out.
      auto first_kept = sent_lines < owner.size() ? owner[sent_lines] : entries_.end();
      entries_.erase(entries_.begin(), first_kept);
      return;
    }
    sent_lines += d.Lines;
  }
  entries_.clear();
}

}  // namespace framework::plugins::stats_statsd
