/*
 * Runs queries against a Bolt server in read-mode transactions, with blocking calls built on
 * asynchronous sockets. DriverImpl keeps idle connections; SessionImpl takes one for its first
 * query, sends BEGIN and RUN, and hands out a ResultImpl that pulls records in batches and commits
 * after the last. Socket operations go through Connection::Await, which applies the context and
 * the deadline. The broken_ flag, set there or on a protocol error, keeps a connection out of the
 * pool. Results borrow the session's connection and sessions borrow the driver, so a result is
 * detached before its connection is released.
 */
#include "framework/lib/bolt/driver.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/lib/bolt/message.h"
#include "framework/lib/bolt/uri.h"

namespace framework::lib::bolt {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace errors = ::framework::core::errors;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

AuthToken NoAuth() { return AuthToken{"none", "", "", ""}; }
AuthToken BasicAuth(std::string user, std::string password, std::string realm) {
  return AuthToken{"basic", std::move(user), std::move(password), std::move(realm)};
}
AuthToken BearerAuth(std::string token) { return AuthToken{"bearer", "", std::move(token), ""}; }

namespace {

// The context does not wake the I/O loop, so this is the longest single wait before Await looks at
// it again.
constexpr auto kPoll = std::chrono::milliseconds(50);

// Gives a point in time, not a duration, so that several steps can share one limit.
SteadyTime DeadlineAfter(lang::Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
}

// A FAILURE's metadata as the error of the call.
lang::error ServerError(const Message& m) {
  std::string code = "Neo.DatabaseError.General.UnknownError", text;
  if (!m.Fields.empty()) {
    if (const Map* meta = m.Fields[0].As<Map>()) {
      // A missing code, or one that is not a string, leaves the default above in place.
      if (auto it = meta->find("code"); it != meta->end() && it->second.As<std::string>()) {
        code = *it->second.As<std::string>();
      }
      if (auto it = meta->find("message"); it != meta->end() && it->second.As<std::string>()) {
        text = *it->second.As<std::string>();
      }
    }
  }
  return errors::Errorf("Neo4jError: %s (%s)", code, text);
}

// Gives the first field when it is a map and otherwise a shared empty map, so callers can search
// without checking. The reference may point into `m`, which must outlive it.
const Map& Metadata(const Message& m) {
  static const Map kEmpty;
  if (m.Fields.empty() || !m.Fields[0].As<Map>()) return kEmpty;
  return *m.Fields[0].As<Map>();
}

// One connection to the server: the socket (TLS when asked), the framing
// and the request-response exchange. Each operation runs the connection's
// own I/O loop on the calling thread until it completes, the context ends
// or the deadline passes; an aborted operation breaks the connection.
class Connection {
 public:
  Connection(const Address& address, const DriverOptions& options)
      : address_(address), options_(options), socket_(io_), reader_(options.MaxMessageBytes) {}
  ~Connection() { CloseSocket(); }

  lang::error Open(const lang::Context& ctx, const AuthToken& auth);
  lang::error Send(const lang::Context& ctx, SteadyTime deadline, uint8_t tag, const List& fields);
  lang::Result<Message> Receive(const lang::Context& ctx, SteadyTime deadline);
  // A request and its one summary (SUCCESS; FAILURE as an error, after
  // which the connection is reset).
  lang::Result<Map> Exchange(const lang::Context& ctx, uint8_t tag, const List& fields);
  // Clears a failure or an open transaction: RESET, then the replies up to
  // its SUCCESS.
  lang::error Reset(const lang::Context& ctx);
  // GOODBYE (best effort, briefly) and close.
  void Goodbye();

  bool Broken() const { return broken_; }
  std::pair<int, int> Version() const { return {major_, minor_}; }
  SteadyTime RequestDeadline() const { return DeadlineAfter(options_.RequestTimeout); }

 private:
  template <class Start>
  lang::error Await(const lang::Context& ctx, SteadyTime deadline, const char* what, Start start);
  lang::error WriteAll(const lang::Context& ctx, SteadyTime deadline, std::string_view bytes);
  lang::error ReadSome(const lang::Context& ctx, SteadyTime deadline, std::string* out);
  lang::error ReadExactly(const lang::Context& ctx, SteadyTime deadline, size_t n, std::string* out);
  lang::error Handshake(const lang::Context& ctx, SteadyTime deadline);
  lang::error Authenticate(const lang::Context& ctx, SteadyTime deadline, const AuthToken& auth);
  lang::Result<Map> Summary(const lang::Context& ctx, SteadyTime deadline, uint8_t tag, const List& fields);
  void CloseSocket();

  Address address_;
  DriverOptions options_;
  // Declared before the socket and the TLS stream, which refer to it. Members are destroyed in
  // reverse order, so the stream goes first, then the socket, then the loop.
  asio::io_context io_;
  tcp::socket socket_;
  std::optional<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  MessageReader reader_;
  // Once true it stays true: Await then refuses each further operation, and the connection can
  // only be dropped.
  bool broken_ = false;
  int major_ = 0;
  int minor_ = 0;
};

// May run more than once, for example in Goodbye and again in the destructor. Errors are ignored
// because the socket may be unconnected or already closed.
void Connection::CloseSocket() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Runs one asynchronous operation to completion. `start` receives a completion function that
// writes to locals of this call, and the operations' buffers often belong to the caller's frame,
// so no handler may run after the return. Only one operation is under way at a time.
template <class Start>
lang::error Connection::Await(const lang::Context& ctx, SteadyTime deadline, const char* what, Start start) {
  if (broken_) return errors::New("bolt: connection is broken");
  bool done = false;
  boost::system::error_code ec;
  // A loop that ran out of work counts as stopped and would return at once from the next run;
  // restarting makes it usable for this operation.
  io_.restart();
  start([&](const boost::system::error_code& e) {
    done = true;
    ec = e;
  });
  lang::error abort;
  // Completion is tested first, so an operation that has just finished is not aborted. The context
  // comes before the deadline, so its error is the one returned when both have ended.
  while (!done) {
    if (ctx.Done()) {
      abort = ctx.Err();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      abort = errors::Errorf("bolt: %s: %w", what, lang::DeadlineExceeded());
      break;
    }
    // With 20 ms left it waits at most 20 ms, with 3 s left at most 50 ms, and returns earlier
    // when a handler runs.
    io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPoll));
  }
  if (abort) {
    // An aborted read or write may have moved part of its bytes, so the position in the stream is
    // unknown and the connection cannot go on. Closing the socket cancels what is pending.
    broken_ = true;
    CloseSocket();
    // Handlers that are ready run now, while what they refer to is alive;
    // the others never run: a broken connection runs no loop again.
    io_.restart();
    io_.poll();
    return abort;
  }
  if (ec) {
    broken_ = true;
    return errors::Errorf("bolt: %s: %s", what, ec.message());
  }
  return nullptr;
}

// Returns once all bytes are written or the operation has failed, so the view has to stay valid
// only for the length of the call. The presence of tls_ chooses between the encrypted and the
// plain path.
lang::error Connection::WriteAll(const lang::Context& ctx, SteadyTime deadline, std::string_view bytes) {
  return Await(ctx, deadline, "write", [&](auto done) {
    auto handler = [done](const boost::system::error_code& e, size_t) { done(e); };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), handler);
    } else {
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler);
    }
  });
}

// Gives whatever has arrived, up to 16384 bytes, which may end inside a message or span several;
// Receive leaves it to reader_ to find the boundaries.
lang::error Connection::ReadSome(const lang::Context& ctx, SteadyTime deadline, std::string* out) {
  std::array<char, 16384> buf;
  size_t got = 0;
  lang::error err = Await(ctx, deadline, "read", [&](auto done) {
    auto handler = [done, &got](const boost::system::error_code& e, size_t n) {
      got = n;
      done(e);
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(buf), handler);
    } else {
      socket_.async_read_some(asio::buffer(buf), handler);
    }
  });
  if (err) return err;
  out->assign(buf.data(), got);
  return nullptr;
}

// For the version reply, which comes before message framing begins and so bypasses reader_. The
// string gets its full size first because the read writes straight into its storage.
lang::error Connection::ReadExactly(const lang::Context& ctx, SteadyTime deadline, size_t n, std::string* out) {
  out->assign(n, '\0');
  return Await(ctx, deadline, "read", [&](auto done) {
    auto handler = [done](const boost::system::error_code& e, size_t) { done(e); };
    if (tls_) {
      asio::async_read(*tls_, asio::buffer(out->data(), n), handler);
    } else {
      asio::async_read(socket_, asio::buffer(out->data(), n), handler);
    }
  });
}

// Resolves, connects, adds TLS when asked, agrees on a version and logs in, in that order. One
// deadline covers all of it: with a timeout of 5 s, a lookup that takes 2 s leaves 3 s for the
// rest.
lang::error Connection::Open(const lang::Context& ctx, const AuthToken& auth) {
  const SteadyTime deadline = DeadlineAfter(options_.ConnectTimeout);
  tcp::resolver resolver(io_);
  tcp::resolver::results_type endpoints;
  lang::error err = Await(ctx, deadline, "resolve", [&](auto done) {
    resolver.async_resolve(address_.Host, address_.Port,
                           [done, &endpoints](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             endpoints = std::move(r);
                             done(e);
                           });
  });
  if (err) return err;
  err = Await(ctx, deadline, "connect", [&](auto done) {
    asio::async_connect(socket_, endpoints, [done](const boost::system::error_code& e, const tcp::endpoint&) { done(e); });
  });
  if (err) return err;
  boost::system::error_code ignored;
  // Sends small requests without waiting to fill a packet. It affects only latency, so a failure
  // is ignored.
  socket_.set_option(tcp::no_delay(true), ignored);
  if (address_.TLS) {
    tlsContext_.emplace(ssl::context::tls_client);
    tlsContext_->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // A configured file is used in place of the system's trust store, not in addition to it.
    if (options_.TrustedCertificates.empty()) {
      tlsContext_->set_default_verify_paths(ec);
    } else {
      tlsContext_->load_verify_file(options_.TrustedCertificates, ec);
    }
    if (ec) return errors::Errorf("bolt: trust store: %s", ec.message());
    tls_.emplace(socket_, *tlsContext_);
    // The server name travels in the first TLS message, so it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(tls_->native_handle(), address_.Host.c_str())) {
      return errors::New("bolt: cannot set the TLS server name");
    }
    // Verifying the peer checks only the certificate chain; the callback also ties the certificate
    // to this host. Without it, a valid certificate issued for another host would be accepted.
    // Both must be in place before the handshake.
    tls_->set_verify_mode(ssl::verify_peer);
    tls_->set_verify_callback(ssl::host_name_verification(address_.Host));
    err = Await(ctx, deadline, "TLS handshake",
                [&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
    if (err) return err;
  }
  if (lang::error e = Handshake(ctx, deadline)) return e;
  return Authenticate(ctx, deadline, auth);
}

lang::error Connection::Handshake(const lang::Context& ctx, SteadyTime deadline) {
  // Magic, then four proposals: 5.4 with a range of 4 (down to 5.0), 4.4.
  static constexpr char kHandshake[20] = {'\x60', '\x60', '\xB0', '\x17', 0, 4, 4, 5, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  if (lang::error err = WriteAll(ctx, deadline, std::string_view(kHandshake, sizeof kHandshake))) return err;
  std::string agreed;
  if (lang::error err = ReadExactly(ctx, deadline, 4, &agreed)) return err;
  // Without this check the letters would be read as a version: 'P' is 80 and 'T' is 84, giving
  // 80.84.
  if (agreed == "HTTP") {
    broken_ = true;
    return errors::New("bolt: the server answered with HTTP; the address is not a Bolt port");
  }
  // The reply has the major version last and the minor before it: 00 00 04 05 means 5.4. The cast
  // keeps bytes above 127 from turning negative where char is signed.
  major_ = static_cast<uint8_t>(agreed[3]);
  minor_ = static_cast<uint8_t>(agreed[2]);
  // Accepts exactly what was proposed, 5.0 to 5.4 and 4.4. A major version of 0 is the server's
  // refusal of all proposals.
  const bool offered = (major_ == 5 && minor_ <= 4) || (major_ == 4 && minor_ == 4);
  if (!offered) {
    broken_ = true;
    if (major_ == 0) return errors::New("bolt: the server supports none of the offered protocol versions");
    return errors::Errorf("bolt: the server chose protocol version %d.%d, which was not offered", major_, minor_);
  }
  return nullptr;
}

// Where the credentials go depends on the agreed version, so Handshake must have run. From 5.1 on,
// HELLO goes without them and LOGON follows; for 5.0 and 4.4 they are merged into HELLO and there
// is no second request.
lang::error Connection::Authenticate(const lang::Context& ctx, SteadyTime deadline, const AuthToken& auth) {
  Map token{{"scheme", Value(auth.Scheme)}};
  if (auth.Scheme != "none") {
    // The basic scheme sends the principal even when it is empty, while other schemes send it only
    // when set, so a bearer token goes out without one.
    if (!auth.Principal.empty() || auth.Scheme == "basic") token["principal"] = Value(auth.Principal);
    token["credentials"] = Value(auth.Credentials);
    if (!auth.Realm.empty()) token["realm"] = Value(auth.Realm);
  }
  Map hello{{"user_agent", Value(options_.UserAgent)}};
  const bool logon = major_ > 5 || (major_ == 5 && minor_ >= 1);
  if (major_ == 5 && minor_ >= 3) {
    hello["bolt_agent"] = Value(Map{{"product", Value(options_.UserAgent)}, {"language", Value("C++")}});
  }
  // Asks a 4.4 server for the UTC date-times of Bolt 5 (without the patch
  // it writes local ones, which the codec converts where it can).
  if (major_ == 4) hello["patch_bolt"] = Value(List{Value("utc")});
  if (!logon) hello.merge(Map(token));
  // Uses Summary and not Exchange: after a failed login the connection is discarded, so there is
  // no point in resetting it.
  auto helloed = Summary(ctx, deadline, kHello, {Value(std::move(hello))});
  if (!helloed) return helloed.error();
  if (logon) {
    auto logged = Summary(ctx, deadline, kLogon, {Value(std::move(token))});
    if (!logged) return logged.error();
  }
  return nullptr;
}

// A message that cannot be framed fails before a byte is written, so the connection stays usable.
lang::error Connection::Send(const lang::Context& ctx, SteadyTime deadline, uint8_t tag, const List& fields) {
  auto wire = FrameMessage(tag, fields);
  if (!wire) return wire.error();
  return WriteAll(ctx, deadline, *wire);
}

// Looks for a buffered message before reading, because one read can deliver several; reading first
// could wait for bytes the server has already sent.
lang::Result<Message> Connection::Receive(const lang::Context& ctx, SteadyTime deadline) {
  for (;;) {
    if (std::optional<std::string> body = reader_.Take()) {
      auto m = ParseMessage(*body);
      if (!m) {
        broken_ = true;
        return lang::Fail(m.error());
      }
      return m;
    }
    std::string bytes;
    if (lang::error err = ReadSome(ctx, deadline, &bytes)) return lang::Fail(err);
    if (lang::error err = reader_.Feed(bytes)) {
      // After a framing error the start of the next message is unknown, so nothing further can be
      // read.
      broken_ = true;
      return lang::Fail(err);
    }
  }
}

// A FAILURE or IGNORED reply leaves the connection unbroken, and the caller decides whether to
// reset it. A record or an unknown message breaks it, because replies no longer line up with
// requests.
lang::Result<Map> Connection::Summary(const lang::Context& ctx, SteadyTime deadline, uint8_t tag,
                                      const List& fields) {
  if (lang::error err = Send(ctx, deadline, tag, fields)) return lang::Fail(err);
  for (;;) {
    auto m = Receive(ctx, deadline);
    if (!m) return lang::Fail(m.error());
    if (m->Tag == kSuccess) return Metadata(*m);
    if (m->Tag == kFailure) return lang::Fail(ServerError(*m));
    if (m->Tag == kIgnored) return lang::Fail(errors::New("bolt: the server ignored the request"));
    if (m->Tag != kRecord) {
      broken_ = true;
      return lang::Fail(errors::Errorf("bolt: unexpected message 0x%02x", static_cast<int>(m->Tag)));
    }
    // Records here answer nothing we asked for.
    broken_ = true;
    return lang::Fail(errors::New("bolt: a record where a summary was expected"));
  }
}

lang::Result<Map> Connection::Exchange(const lang::Context& ctx, uint8_t tag, const List& fields) {
  auto summary = Summary(ctx, RequestDeadline(), tag, fields);
  // The outcome of the reset is dropped so that the caller sees why the request itself failed.
  if (!summary && !broken_) (void)Reset(ctx);
  return summary;
}

lang::error Connection::Reset(const lang::Context& ctx) {
  // One deadline covers the whole exchange, however many messages are skipped.
  const SteadyTime deadline = RequestDeadline();
  if (lang::error err = Send(ctx, deadline, kReset, {})) return err;
  for (;;) {
    auto m = Receive(ctx, deadline);
    if (!m) return m.error();
    if (m->Tag == kSuccess) return nullptr;
    if (m->Tag == kFailure) {
      broken_ = true;
      return ServerError(*m);
    }
    // IGNORED replies and records of what the reset ended.
  }
}

void Connection::Goodbye() {
  if (!broken_) {
    // The server closes without a reply; a second is plenty to write it.
    (void)Send(lang::Background(), DeadlineAfter(lang::Duration::Seconds(1)), kGoodbye, {});
  }
  // Set only after the send, since Await refuses to work on a broken connection.
  broken_ = true;
  CloseSocket();
}

class DriverImpl;

// Reads the records of one query as the caller asks for them, over a connection that belongs to
// the session. The caller may keep a result after the session has moved on; Detach then clears
// conn_ and Next returns false, so it cannot take replies meant for a later query.
class ResultImpl final : public Result {
 public:
  ResultImpl(Connection* conn, std::vector<std::string> keys, int64_t fetch)
      : conn_(conn), keys_(std::move(keys)), fetch_(fetch) {}

  bool Next(const lang::Context& ctx, Record* out) override;
  lang::error Err() const override { return err_; }
  const std::vector<std::string>& Keys() const override { return keys_; }

  bool Finished() const { return done_; }
  // The session ends this result (a new query or Close): the connection is
  // no longer its to read.
  void Detach() {
    // A result that had already finished keeps its own outcome; only one cut short gets this
    // error.
    if (!done_) err_ = errors::New("bolt: the result was ended by its session");
    done_ = true;
    conn_ = nullptr;
  }

 private:
  // Ends the result and gives false, so that Next can return the call directly. `reset` is true
  // when the server's reply was the problem and false when sending or receiving failed.
  bool Fail(const lang::Context& ctx, lang::error err, bool reset) {
    err_ = std::move(err);
    done_ = true;
    if (reset && conn_ && !conn_->Broken()) (void)conn_->Reset(ctx);
    return false;
  }

  Connection* conn_;
  std::vector<std::string> keys_;
  int64_t fetch_;
  bool pulling_ = false;  // a PULL was sent and its summary has not come
  bool done_ = false;
  lang::error err_;
};

// Gives one record per call and sends a PULL only when no batch is under way. With a fetch size of
// 1000 and 2500 rows, three PULLs go out, and COMMIT follows the third. False means either the end
// or a failure, which Err() tells apart.
bool ResultImpl::Next(const lang::Context& ctx, Record* out) {
  if (done_ || conn_ == nullptr) return false;
  for (;;) {
    // Taken anew for each message, so the request timeout limits the wait for one reply and not
    // the reading of the whole result.
    const SteadyTime deadline = conn_->RequestDeadline();
    if (!pulling_) {
      if (lang::error err = conn_->Send(ctx, deadline, kPull, {Value(Map{{"n", Value(fetch_)}})})) {
        return Fail(ctx, err, false);
      }
      pulling_ = true;
    }
    auto m = conn_->Receive(ctx, deadline);
    if (!m) return Fail(ctx, m.error(), false);
    if (m->Tag == kRecord) {
      if (m->Fields.size() != 1 || !m->Fields[0].As<List>()) {
        return Fail(ctx, errors::New("bolt: a malformed record"), true);
      }
      List& values = std::get<List>(m->Fields[0].v);
      // Keeps Keys and Values the same length, so that callers can pair them by index.
      if (values.size() != keys_.size()) {
        return Fail(ctx, errors::Errorf("bolt: a record of %d values for %d keys", values.size(), keys_.size()), true);
      }
      out->Keys = keys_;
      out->Values = std::move(values);
      return true;
    }
    if (m->Tag == kFailure) return Fail(ctx, ServerError(*m), true);
    if (m->Tag != kSuccess) return Fail(ctx, errors::Errorf("bolt: unexpected message 0x%02x", static_cast<int>(m->Tag)), true);
    // The batch has its summary, so when more records remain the next pass sends another PULL.
    pulling_ = false;
    const Map& meta = Metadata(*m);
    auto more = meta.find("has_more");
    // A has_more that is absent, false or not a boolean marks the last batch.
    if (more != meta.end() && more->second.As<bool>() && *more->second.As<bool>()) continue;
    // The last batch: end the read transaction.
    auto committed = conn_->Exchange(ctx, kCommit, {});
    done_ = true;
    // A failed COMMIT shows up only here, after the records have already been handed out.
    if (!committed) err_ = committed.error();
    return false;
  }
}

// Runs one query at a time and keeps its connection from the first Run until Close. It shares each
// result with the caller so that it can detach the result when the next query or Close ends it.
class SessionImpl final : public Session {
 public:
  SessionImpl(DriverImpl* driver, SessionConfig config) : driver_(driver), config_(std::move(config)) {}
  ~SessionImpl() override { (void)Close(); }

  lang::Result<std::shared_ptr<Result>> Run(const lang::Context& ctx, std::string_view query,
                                            const Map& parameters) override;
  lang::error Close() override;

 private:
  // Ends the current result; resets the connection when it was still open.
  void EndResult(const lang::Context& ctx);

  // Not owned. Close returns the connection through it, so the driver must outlive its sessions.
  DriverImpl* driver_;
  SessionConfig config_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<ResultImpl> result_;
};

// Opens connections on demand and keeps released ones for reuse. A connection is owned either by
// idle_ or by one session, passed on as a unique_ptr, so two sessions never share one.
class DriverImpl final : public Driver {
 public:
  DriverImpl(Address address, AuthToken auth, DriverOptions options)
      : address_(std::move(address)), auth_(std::move(auth)), options_(std::move(options)) {}
  ~DriverImpl() override { (void)Close(); }

  lang::error VerifyConnectivity(const lang::Context& ctx) override {
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    Release(std::move(*conn));
    return nullptr;
  }
  std::unique_ptr<Session> NewSession(const SessionConfig& config) override {
    return std::make_unique<SessionImpl>(this, config);
  }
  // Ends the idle connections only; those that sessions hold are left alone.
  lang::error Close() override {
    std::lock_guard lock(mu_);
    for (auto& c : idle_) c->Goodbye();
    idle_.clear();
    return nullptr;
  }
  std::pair<int, int> ProtocolVersion() const override {
    std::lock_guard lock(mu_);
    return version_;
  }

  lang::Result<std::unique_ptr<Connection>> Acquire(const lang::Context& ctx) {
    {
      // The lock is dropped before a new connection is opened, so a slow server does not block
      // other sessions from taking or returning theirs.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // Takes the connection released last.
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto conn = std::make_unique<Connection>(address_, options_);
    if (lang::error err = conn->Open(ctx, auth_)) return lang::Fail(err);
    std::lock_guard lock(mu_);
    version_ = conn->Version();
    return conn;
  }
  void Release(std::unique_ptr<Connection> conn) {
    // A broken connection is destroyed here instead of being pooled, and its destructor closes the
    // socket.
    if (!conn || conn->Broken()) return;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }

 private:
  Address address_;
  AuthToken auth_;
  DriverOptions options_;
  // Guards idle_ and version_; the address, credentials and options are not changed after
  // construction.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::pair<int, int> version_{0, 0};
};

void SessionImpl::EndResult(const lang::Context& ctx) {
  if (!result_) return;
  // Must be read before Detach, which marks the result as done and would hide that its transaction
  // is still open.
  const bool open = !result_->Finished();
  result_->Detach();
  result_.reset();
  if (open && conn_ && !conn_->Broken()) (void)conn_->Reset(ctx);
}

lang::Result<std::shared_ptr<Result>> SessionImpl::Run(const lang::Context& ctx, std::string_view query,
                                                       const Map& parameters) {
  EndResult(ctx);
  // Lets a session carry on after a broken connection: the next query simply takes another one.
  if (conn_ && conn_->Broken()) conn_.reset();
  if (!conn_) {
    auto c = driver_->Acquire(ctx);
    if (!c) return lang::Fail(c.error());
    conn_ = std::move(*c);
  }
  Map begin{{"mode", Value("r")}};
  if (!config_.Database.empty()) begin["db"] = Value(config_.Database);
  // BEGIN and RUN each wait for their summary, so a refused BEGIN is reported before the query is
  // sent.
  if (auto begun = conn_->Exchange(ctx, kBegin, {Value(std::move(begin))}); !begun) return lang::Fail(begun.error());
  // The mode and the database went with BEGIN, so the third field of RUN is left empty.
  auto run = conn_->Exchange(ctx, kRun, {Value(std::string(query)), Value(parameters), Value(Map{})});
  if (!run) return lang::Fail(run.error());
  std::vector<std::string> keys;
  if (auto it = run->find("fields"); it != run->end() && it->second.As<List>()) {
    for (const Value& k : *it->second.As<List>()) {
      if (!k.As<std::string>()) return lang::Fail(errors::New("bolt: a field name is not a string"));
      keys.push_back(*k.As<std::string>());
    }
  }
  // A fetch size of zero or less becomes 1000.
  result_ = std::make_shared<ResultImpl>(conn_.get(), std::move(keys), config_.FetchSize > 0 ? config_.FetchSize : 1000);
  return std::shared_ptr<Result>(result_);
}

// The result is ended first, so that its open transaction is reset before the connection goes back
// to the pool. A second call finds conn_ empty and does nothing, which lets the destructor call it
// again.
lang::error SessionImpl::Close() {
  EndResult(lang::Background());
  if (conn_) driver_->Release(std::move(conn_));
  return nullptr;
}

}  // namespace

// Only parses the address and stores the settings; the first connection is opened by
// VerifyConnectivity or a session's first query. A token without a scheme means no authentication.
lang::Result<std::unique_ptr<Driver>> NewDriver(std::string_view uri, AuthToken auth, DriverOptions options) {
  auto address = ParseAddress(uri);
  if (!address) return lang::Fail(address.error());
  if (auth.Scheme.empty()) auth = NoAuth();
  return std::unique_ptr<Driver>(std::make_unique<DriverImpl>(std::move(*address), std::move(auth), std::move(options)));
}

}  // namespace framework::lib::bolt
