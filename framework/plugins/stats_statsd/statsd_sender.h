// File: statsd_sender.h
// The buffered StatsD sender: callers queue values, one sender thread
// aggregates them per kind and name and, every flush period, sends the
// lines as UDP datagrams of at most 512 bytes.
//
//   StatsDSender sender("app.", dialer, std::chrono::seconds(1), 100);
//   sender.Put({StatKind::Increment, "queue.push", 3});
//
// Put may be called from any thread and waits while the queue is full. The
// aggregation entries and the sending socket belong to the sender thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/error.h"

namespace framework::plugins::stats_statsd {

namespace lang = framework::core::lang;

enum class StatKind { Increment, Gauge, Timing, Absolute };

struct StatValue {
  StatKind Kind = StatKind::Increment;
  std::string Name;
  int64_t Value = 0;
};

// A connected datagram socket; one Write is one datagram.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual lang::error Write(std::string_view datagram) = 0;
};
using Dialer = std::function<lang::Result<std::unique_ptr<DatagramConn>>()>;

// A UDP socket connected to host:port, resolved within `limit`.
lang::Result<std::unique_ptr<DatagramConn>> DialUDP(const std::string& host, int port,
                                                    std::chrono::milliseconds limit);

// The text with its first "%HOST%" replaced by `host`.
std::string ReplaceHost(std::string text, const std::string& host);

// The lines packed into datagrams of at most 512 bytes (a longer line
// travels alone), joined by line feeds.
struct Datagram {
  std::string Text;
  size_t Lines = 0;
};
std::vector<Datagram> PackDatagrams(const std::vector<std::string>& lines);

class StatsDSender {
 public:
  // `prefix` goes before every line ("%HOST%" already replaced); `host`
  // replaces the first "%HOST%" of each line.
  StatsDSender(std::string prefix, std::string host, Dialer dial, std::chrono::milliseconds period,
               size_t capacity);
  ~StatsDSender();
  StatsDSender(const StatsDSender&) = delete;
  StatsDSender& operator=(const StatsDSender&) = delete;

  // Queues one value; waits while the queue is full (not after Close).
  void Put(StatValue v);
  // Waits until every value queued before has been merged and one flush
  // has run on the sender thread (tests and the end of the thread).
  void FlushNow();
  // Ends the sender thread without sending what it holds.
  void Close();

 private:
  struct Entry {
    StatKind kind;
    std::string name;
    int64_t sum = 0, value = 0, min = 0, max = 0, count = 0;
    std::vector<int64_t> values;
  };
  struct Item {
    StatValue value;
    std::shared_ptr<std::promise<void>> flushed;  // set: a flush request
  };

  void run(std::stop_token stop);
  void merge(const StatValue& v);
  void flush();
  std::vector<std::string> linesOf(const Entry& e) const;

  const std::string prefix_, host_;
  const Dialer dial_;
  const std::chrono::milliseconds period_;
  const size_t capacity_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  bool closed_ = false;

  std::map<std::string, Entry> entries_;  // sender thread only
  std::unique_ptr<DatagramConn> conn_;    // sender thread only
  std::jthread thread_;
};

}  // namespace framework::plugins::stats_statsd
