// File: synthesizer.h
// The streaming speech-synthesis client: one synthesizer is one WebSocket
// connection to the vendor; a task on it takes text in pieces and streams
// the audio back as binary frames.
//
//   Client client = NewClient(apiKey);
//   auto synth = client.AsyncSynthesizer(ctx, WithSynthesizerConfig("cosyvoice-v2", "v", "mp3", 16000, 0, 0, 0));
//   auto results = (*synth)->RunTask(ctx);              // the audio, frame by frame
//   (*synth)->SendText(ctx, "Hello world");
//   ... FinishTask(ctx) on another thread while this one drains *results until closed ...
//   (*synth)->Close();
//
// Threads: per task a send loop and a receive loop run on threads of their
// own; they share only the two bounded queues (32 entries), the one-time
// send barrier and the loop counter. RunTask, SendText and FinishTask may
// run on different threads, but not two of them at once; Close may run at
// any time and ends every loop. The caller drains the results until the
// queue closes or closes the synthesizer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/format.h"
#include "plugins/enterprise/lib/cosyvoice/protocol.h"

namespace framework::lib::wsclient {
class Conn;
}

namespace plugins::enterprise::lib::cosyvoice {

// What a synthesizer reports of its life cycle.
class Logger {
 public:
  enum class Level { Error, Warn, Info, Debug };
  virtual ~Logger() = default;
  virtual void Line(Level level, const std::string& text) = 0;

  template <class... A>
  void Errorf(std::string_view format, const A&... args) { Line(Level::Error, lang::Sprintf(format, args...)); }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) { Line(Level::Warn, lang::Sprintf(format, args...)); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) { Line(Level::Info, lang::Sprintf(format, args...)); }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) { Line(Level::Debug, lang::Sprintf(format, args...)); }
};
// Drops every line (the default).
std::shared_ptr<Logger> DiscardLogger();
// Each line on standard error behind "[ERROR] ", "[WARN] ", "[INFO] " or "[DEBUG] ".
std::shared_ptr<Logger> StderrLogger();

// One command as JSON text.
struct Task {
  std::string data;
};

// One binary frame of audio, or the error that ended the task.
using Result = lang::Result<std::string>;
using Results = std::shared_ptr<lang::Channel<Result>>;

struct SynthesizerOptions {
  SynthesizerConfig config = DefaultSynthesizerConfig();
  std::shared_ptr<Logger> logger = DiscardLogger();
  lang::Duration pingInterval = lang::Duration::Seconds(45);
  size_t queueSize = 32;
};
using SynthesizerOption = std::function<void(SynthesizerOptions&)>;
SynthesizerOption WithSynthesizerConfig(std::string model, std::string voice, std::string format, int64_t sampleRate,
                                        int64_t volume, int64_t rate, int64_t pitch);
SynthesizerOption WithLogger(std::shared_ptr<Logger> logger);
// For tests: a shorter keep-alive ping.
SynthesizerOption WithPingIntervalForTest(lang::Duration interval);

class WsConn;

class AsyncSynthesizer {
 public:
  AsyncSynthesizer(std::unique_ptr<WsConn> conn, SynthesizerOptions options);
  ~AsyncSynthesizer();
  AsyncSynthesizer(const AsyncSynthesizer&) = delete;
  AsyncSynthesizer& operator=(const AsyncSynthesizer&) = delete;

  // Starts a task: the run-task command is written at once; text waits
  // until the service reports the task started. "task already running"
  // while one is.
  lang::Result<Results> RunTask(const lang::Context& ctx);
  // Queues one text piece (waits while 32 are unsent).
  lang::error SendText(const lang::Context& ctx, const std::string& text);
  // Queues the finish command and waits until both loops have ended; the
  // synthesizer can then run another task.
  lang::error FinishTask(const lang::Context& ctx);
  // Ends every loop and closes the connection.
  lang::error Close();

  // The running task's identifier, empty when none (for tests).
  const std::string& TaskID() const { return taskID_; }

 private:
  std::unique_ptr<WsConn> conn_;
  SynthesizerConfig config_;
  size_t chanSize_;
  std::string taskID_;
  std::shared_ptr<lang::Channel<Task>> input_;
  Results output_;
};

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  // Dials the vendor with the key and opens a synthesizer; the context
  // bounds the whole conversation.
  lang::Result<std::unique_ptr<cosyvoice::AsyncSynthesizer>> AsyncSynthesizer(const lang::Context& ctx,
                                                                   const std::vector<SynthesizerOption>& options = {}) const;
  const ClientConfig& Config() const { return config_; }

 private:
  ClientConfig config_;
};

Client NewClient(std::string apiKey);
Client NewClientWithConfig(std::string apiKey, std::string wsURL);

}  // namespace plugins::enterprise::lib::cosyvoice
