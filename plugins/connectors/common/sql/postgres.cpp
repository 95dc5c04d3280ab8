#include "plugins/connectors/common/sql/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a cancelled query may take to end on the server before the
// connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Column type identifiers of the built-in types (pg_type.oid).
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
};

std::string_view PgTypeName(Oid oid) {
  switch (oid) {
    case kBoolOid: return "bool";
    case kByteaOid: return "bytea";
    case kInt8Oid: return "int8";
    case kInt2Oid: return "int2";
    case kInt4Oid: return "int4";
    case kOidOid: return "oid";
    case kFloat4Oid: return "float4";
    case kFloat8Oid: return "float8";
    case kDateOid: return "date";
    case kTimestampOid: return "timestamp";
    case kTimestampTzOid: return "timestamptz";
    case 18: return "char";
    case 19: return "name";
    case 25: return "text";
    case 114: return "json";
    case 1042: return "bpchar";
    case 1043: return "varchar";
    case 1083: return "time";
    case 1700: return "numeric";
    case 2950: return "uuid";
    case 3802: return "jsonb";
    default: return "";
  }
}

// libpq's messages end with a newline.
std::string Trimmed(const char* message) { return std::string(lang::TrimRight(message == nullptr ? "" : message, "\n ")); }

std::string PgConnError(PGconn* conn) { return Trimmed(PQerrorMessage(conn)); }

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// ---- decoding ------------------------------------------------------------------

template <class T>
bool ParseInteger(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]]" as DateStyle ISO writes it.
std::optional<lang::Time> ParseISOTime(std::string_view s, bool date_only, bool with_zone) {
  int year = 0, month = 0, day = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  if (!date_only) {
    if (s.size() < 19 || s[10] != ' ' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
        s[16] != ':' || !Digits(s, 17, 2, second)) {
      return std::nullopt;
    }
    pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t scale = 100000000;
      size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  int offset = 0;
  if (with_zone) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int part = 0;
    if (!Digits(s, pos, 2, part)) return std::nullopt;
    offset = part * 3600;
    pos += 2;
    for (int mult : {60, 1}) {
      if (pos < s.size() && s[pos] == ':') {
        if (!Digits(s, pos + 1, 2, part)) return std::nullopt;
        offset += part * mult;
        pos += 3;
      }
    }
    offset *= sign;
  }
  if (pos != s.size()) return std::nullopt;  // "BC", "infinity" and the like
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 24 || minute > 59 || second > 60) return std::nullopt;
  const auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) -
                 seconds(offset);
  return time_point_cast<lang::Time::duration>(t);
}

lang::Result<lang::Value> DecodePgText(Oid oid, std::string_view text) {
  switch (oid) {
    case kBoolOid:
      if (text == "t") return lang::Value(true);
      if (text == "f") return lang::Value(false);
      break;
    case kInt2Oid: {
      int16_t v = 0;
      if (ParseInteger(text, v)) return lang::Value::Int16(v);
      break;
    }
    case kInt4Oid: {
      int32_t v = 0;
      if (ParseInteger(text, v)) return lang::Value::Int32(v);
      break;
    }
    case kInt8Oid: {
      int64_t v = 0;
      if (ParseInteger(text, v)) return lang::Value::Int64(v);
      break;
    }
    case kOidOid: {
      uint32_t v = 0;
      if (ParseInteger(text, v)) return lang::Value::Uint32(v);
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      // strtod reads "NaN", "Infinity" and "-Infinity" as the server writes them.
      std::string copy(text);
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(copy.c_str(), &end);
      if (end == copy.c_str() || *end != '\0') break;
      if (oid == kFloat4Oid) return lang::Value::Float32(static_cast<float>(v));
      return lang::Value::Float64(v);
    }
    case kByteaOid: {
      size_t n = 0;
      std::string copy(text);
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(copy.c_str()), &n);
      if (raw == nullptr) break;
      std::string bytes(reinterpret_cast<const char*>(raw), n);
      PQfreemem(raw);
      return lang::Value::Bytes(std::move(bytes));
    }
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid:
      if (auto t = ParseISOTime(text, oid == kDateOid, oid == kTimestampTzOid)) return lang::Value(*t);
      break;
    default:
      return lang::Value(std::string(text));
  }
  return lang::Fail(lang::Errorf("sql: cannot decode %q as %s", text, PgTypeName(oid)));
}

// ---- waiting on the socket ---------------------------------------------------------

enum class WaitOutcome { Ready, Cancelled, Failed };

// Waits until the socket is readable (or writable), in slices, watching the
// context. `hard_stop` (when set) ends the wait with Failed.
WaitOutcome WaitSocket(PGconn* conn, bool for_write, const lang::Context& ctx,
                       std::optional<SteadyClock::time_point> hard_stop) {
  const int fd = PQsocket(conn);
  if (fd < 0) return WaitOutcome::Failed;
  for (;;) {
    if (ctx.Done()) return WaitOutcome::Cancelled;
    int slice = kPollSliceMs;
    if (hard_stop) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hard_stop - SteadyClock::now());
      if (left.count() <= 0) return WaitOutcome::Failed;
      slice = static_cast<int>(std::min<int64_t>(slice, left.count()));
    }
    if (auto deadline = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      slice = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, slice));
    }
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, slice);
    if (n > 0) return WaitOutcome::Ready;
    if (n < 0 && errno != EINTR) return WaitOutcome::Failed;
  }
}

// ---- the handle and its rows -----------------------------------------------------

class PgDB;

class PgRows final : public Rows {
 public:
  PgRows(PgDB* db, lang::Context ctx) : db_(db), ctx_(std::move(ctx)) {}
  ~PgRows() override { Close(); }

  const std::vector<Column>& Columns() const override { return columns_; }
  bool Next() override;
  lang::Result<lang::List> Scan() override;
  lang::error Err() const override { return err_; }
  void Close() override;

  // Reads the first result: the columns, and the first row when there is one.
  lang::error Start();

 private:
  // The next result from the server, waiting under the context; null at the
  // end of the results.
  lang::Result<ResultPtr> NextResult(std::optional<SteadyClock::time_point> hard_stop = std::nullopt);
  void SetColumns(const PGresult* r);
  // Reads the results up to their end (the connection is then free again);
  // past `hard_stop` the connection is given up instead.
  void Finish(std::optional<SteadyClock::time_point> hard_stop = std::nullopt);

  PgDB* db_;
  lang::Context ctx_;
  std::vector<Column> columns_;
  std::vector<Oid> types_;
  ResultPtr current_;
  ResultPtr pending_;  // the first row, read by Start
  lang::error err_;
  bool done_ = false;
  bool closed_ = false;
  uint64_t cancel_id_ = 0;
  bool cancel_registered_ = false;
  friend class PgDB;
};

class PgDB final : public DB {
 public:
  explicit PgDB(std::string dsn) : dsn_(std::move(dsn)) {}
  ~PgDB() override { Close(); }

  lang::error Ping(const lang::Context& ctx) override {
    if (lang::error err = Connect(ctx)) return err;
    auto rows = Query(ctx, "SELECT 1", {});
    if (!rows) return rows.error();
    (*rows)->Close();
    return (*rows)->Err();
  }

  lang::Result<std::unique_ptr<Rows>> Query(const lang::Context& ctx, std::string_view query,
                                            const lang::List& args) override;

  void Close() override {
    if (conn_ != nullptr) {
      PQfinish(conn_);
      conn_ = nullptr;
    }
    cancel_.reset();
  }

  // Drops a connection left in an unknown state; the next call connects anew.
  void Broken() { Close(); }

  PGconn* conn() const { return conn_; }
  const std::shared_ptr<PGcancel>& cancel() const { return cancel_; }

 private:
  lang::error Connect(const lang::Context& ctx);
  lang::error Exec(const lang::Context& ctx, const char* statement);

  std::string dsn_;
  PGconn* conn_ = nullptr;
  std::shared_ptr<PGcancel> cancel_;
};

lang::error PgDB::Connect(const lang::Context& ctx) {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return nullptr;
  Close();
  // The name is expanded in place of "dbname"; the encoding follows it so
  // that texts always arrive as UTF-8.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {dsn_.c_str(), "UTF8", nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (conn_ == nullptr) return lang::NewError("out of memory allocating a connection");
  if (PQstatus(conn_) == CONNECTION_BAD) {
    lang::error err = lang::NewError(PgConnError(conn_));
    Close();
    return err;
  }
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      lang::error err = lang::NewError(PgConnError(conn_));
      Close();
      return err;
    }
    const WaitOutcome w = WaitSocket(conn_, status == PGRES_POLLING_WRITING, ctx, std::nullopt);
    if (w == WaitOutcome::Cancelled) {
      lang::error err = ctx.Err();
      Close();
      return err;
    }
    if (w == WaitOutcome::Failed) {
      Close();
      return lang::NewError("connection to the database server failed while waiting");
    }
    status = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) {
    lang::error err = lang::NewError(PgConnError(conn_));
    Close();
    return err;
  }
  cancel_ = std::shared_ptr<PGcancel>(PQgetCancel(conn_), [](PGcancel* c) {
    if (c != nullptr) PQfreeCancel(c);
  });
  // Times are decoded from the ISO form whatever the server's default is.
  return Exec(ctx, "SET DateStyle = 'ISO, MDY'");
}

lang::error PgDB::Exec(const lang::Context& ctx, const char* statement) {
  auto rows = Query(ctx, statement, {});
  if (!rows) return rows.error();
  (*rows)->Close();
  return (*rows)->Err();
}

// The text form of a bound argument; nullopt for NULL. Bytes are sent in
// binary form (`binary` set).
std::optional<std::string> PgArgumentText(const lang::Value& v, bool& binary) {
  binary = false;
  switch (v.kind()) {
    case lang::Kind::Null: return std::nullopt;
    case lang::Kind::Bool: return std::string(v.AsBool() ? "true" : "false");
    case lang::Kind::Time:
      return lang::FormatTime(v.AsTime(), "2006-01-02 15:04:05.999999999Z07:00");
    case lang::Kind::String: return v.AsString();
    case lang::Kind::Bytes: binary = true; return v.AsString();
    default: return lang::Sprint(v);
  }
}

lang::Result<std::unique_ptr<Rows>> PgDB::Query(const lang::Context& ctx, std::string_view query,
                                                const lang::List& args) {
  if (lang::error err = Connect(ctx)) return lang::Fail(err);
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  texts.reserve(args.size());
  for (const lang::Value& a : args) {
    bool binary = false;
    texts.push_back(PgArgumentText(a, binary));
    formats.push_back(binary ? 1 : 0);
  }
  for (const auto& t : texts) {
    values.push_back(t ? t->c_str() : nullptr);
    lengths.push_back(t ? static_cast<int>(t->size()) : 0);
  }
  const std::string text(query);
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                        lengths.data(), formats.data(), 0) == 0) {
    lang::error err = lang::NewError(PgConnError(conn_));
    Broken();
    return lang::Fail(err);
  }
  if (PQsetSingleRowMode(conn_) == 0) {
    lang::error err = lang::NewError("cannot read rows one at a time");
    Broken();
    return lang::Fail(err);
  }
  auto rows = std::make_unique<PgRows>(this, ctx);
  // A cancelled context asks the server to stop the query; the wait then
  // sees the end of the results (or gives up after a grace period).
  std::shared_ptr<PGcancel> cancel = cancel_;
  rows->cancel_id_ = ctx.OnCancel([cancel] {
    char buf[256];
    if (cancel) PQcancel(cancel.get(), buf, sizeof buf);
  });
  rows->cancel_registered_ = true;
  // Send what is left of the query (non-blocking connection).
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0 || WaitSocket(conn_, true, ctx, std::nullopt) != WaitOutcome::Ready) {
      lang::error err = ctx.Done() ? ctx.Err() : lang::NewError(PgConnError(conn_));
      rows->done_ = true;
      rows->Close();
      Broken();
      return lang::Fail(err);
    }
  }
  if (lang::error err = rows->Start()) return lang::Fail(err);
  return std::unique_ptr<Rows>(std::move(rows));
}

lang::Result<ResultPtr> PgRows::NextResult(std::optional<SteadyClock::time_point> hard_stop) {
  PGconn* conn = db_->conn();
  if (conn == nullptr) return lang::Fail(lang::NewError("sql: connection is closed"));
  for (;;) {
    if (PQconsumeInput(conn) == 0) return lang::Fail(lang::NewError(PgConnError(conn)));
    if (!PQisBusy(conn)) return ResultPtr(PQgetResult(conn));
    const lang::Context& watch = hard_stop ? lang::Context() : ctx_;
    const WaitOutcome w = WaitSocket(conn, false, watch, hard_stop);
    if (w == WaitOutcome::Cancelled) {
      // The cancel request went out from the context's callback; give the
      // server a moment to end the query so the connection stays usable.
      hard_stop = SteadyClock::now() + kCancelGrace;
      continue;
    }
    if (w == WaitOutcome::Failed) {
      if (ctx_.Done()) return lang::Fail(ctx_.Err());
      return lang::Fail(lang::NewError("sql: waiting for the server failed"));
    }
  }
}

void PgRows::SetColumns(const PGresult* r) {
  if (!columns_.empty() || r == nullptr) return;
  const int n = PQnfields(r);
  for (int i = 0; i < n; ++i) {
    const Oid oid = PQftype(r, i);
    std::string type(PgTypeName(oid));
    if (type.empty()) type = lang::Sprint(static_cast<int64_t>(oid));
    columns_.push_back({PQfname(r, i), std::move(type)});
    types_.push_back(oid);
  }
}

lang::error PgRows::Start() {
  auto r = NextResult();
  if (!r) {
    err_ = r.error();
    done_ = true;
    Close();
    db_->Broken();
    return err_;
  }
  ResultPtr res = std::move(*r);
  const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_COMMAND_OK;
  switch (st) {
    case PGRES_SINGLE_TUPLE:
      SetColumns(res.get());
      pending_ = std::move(res);
      return nullptr;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      SetColumns(res.get());
      Finish();
      return err_;
    default: {
      lang::error err = ctx_.Done() ? ctx_.Err() : lang::NewError(Trimmed(PQresultErrorMessage(res.get())));
      Finish();
      done_ = true;
      err_ = err;
      Close();
      return err;
    }
  }
}

void PgRows::Finish(std::optional<SteadyClock::time_point> hard_stop) {
  for (;;) {
    auto r = NextResult(hard_stop);
    if (!r) {
      if (!err_) err_ = r.error();
      db_->Broken();
      break;
    }
    if (!*r) break;
    const ExecStatusType st = PQresultStatus(r->get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_SINGLE_TUPLE && !err_) {
      err_ = ctx_.Done() ? ctx_.Err() : lang::NewError(Trimmed(PQresultErrorMessage(r->get())));
    }
  }
  done_ = true;
}

bool PgRows::Next() {
  current_.reset();
  if (closed_) return false;
  if (pending_) {
    current_ = std::move(pending_);
    return true;
  }
  if (done_) return false;
  auto r = NextResult();
  if (!r) {
    err_ = r.error();
    done_ = true;
    db_->Broken();
    return false;
  }
  if (!*r) {
    done_ = true;
    return false;
  }
  const ExecStatusType st = PQresultStatus(r->get());
  if (st == PGRES_SINGLE_TUPLE) {
    current_ = std::move(*r);
    return true;
  }
  if (st != PGRES_TUPLES_OK) {
    err_ = ctx_.Done() ? ctx_.Err() : lang::NewError(Trimmed(PQresultErrorMessage(r->get())));
  }
  Finish();
  return false;
}

lang::Result<lang::List> PgRows::Scan() {
  if (!current_) return lang::Fail(lang::NewError("sql: Scan called without calling Next"));
  lang::List row;
  row.reserve(types_.size());
  for (int i = 0; i < static_cast<int>(types_.size()); ++i) {
    if (PQgetisnull(current_.get(), 0, i)) {
      row.emplace_back();
      continue;
    }
    std::string_view text(PQgetvalue(current_.get(), 0, i), static_cast<size_t>(PQgetlength(current_.get(), 0, i)));
    auto v = DecodePgText(types_[i], text);
    if (!v) return lang::Fail(lang::Errorf("sql: column %q: %w", columns_[i].Name, v.error()));
    row.push_back(std::move(*v));
  }
  return row;
}

void PgRows::Close() {
  if (closed_) return;
  closed_ = true;
  current_.reset();
  pending_.reset();
  if (!done_ && db_->conn() != nullptr) {
    // Stop the rest of the result on the server, then drain what is left.
    if (auto cancel = db_->cancel()) {
      char buf[256];
      PQcancel(cancel.get(), buf, sizeof buf);
    }
    lang::error keep = err_;
    Finish(SteadyClock::now() + kCancelGrace);
    err_ = keep;
  }
  if (cancel_registered_) {
    ctx_.RemoveOnCancel(cancel_id_);
    cancel_registered_ = false;
  }
}

using ConninfoOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The options of a data source name as libpq reads them, or its complaint.
lang::Result<ConninfoOptions> ParsedConninfo(const std::string& name) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(name.c_str(), &message);
  if (options == nullptr) {
    std::string text = message != nullptr ? Trimmed(message) : "invalid connection string";
    if (message != nullptr) PQfreemem(message);
    return lang::Fail(lang::NewError(text));
  }
  return ConninfoOptions(options, &PQconninfoFree);
}

// libpq connects to "hostaddr" when given (no lookup), else to each of the
// comma-separated "host" entries: a name, or a directory holding the local
// socket. With neither, and with a service file that may name any host,
// it connects on this machine, which is what the entry "localhost" says.
lang::Result<std::vector<std::string>> PgHosts(std::string_view dsn) {
  auto options = ParsedConninfo(std::string(dsn));
  if (!options) return lang::Fail(options.error());
  std::string host, hostaddr;
  bool service = false;
  for (const PQconninfoOption* o = options->get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == 0) continue;
    const std::string_view key = o->keyword;
    if (key == "host") host = o->val;
    if (key == "hostaddr") hostaddr = o->val;
    if (key == "service") service = true;
  }
  std::vector<std::string> hosts;
  if (service) hosts.push_back("localhost");
  const std::string& listed = hostaddr.empty() ? host : hostaddr;
  for (size_t start = 0; start < listed.size();) {
    const size_t comma = std::min(listed.find(',', start), listed.size());
    const std::string_view entry = lang::TrimSpace(std::string_view(listed).substr(start, comma - start));
    hosts.emplace_back(entry.empty() ? std::string_view("localhost") : entry);
    start = comma + 1;
  }
  if (hosts.empty()) hosts.push_back("localhost");
  return hosts;
}

}  // namespace

void RegisterPostgresDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDriver("postgres", [](std::string_view dsn) -> lang::Result<std::unique_ptr<DB>> {
      const std::string name(dsn);
      if (auto options = ParsedConninfo(name); !options) return lang::Fail(options.error());
      return std::unique_ptr<DB>(std::make_unique<PgDB>(name));
    }, PgHosts);
  });
}

}  // namespace plugins::connectors::common::sql
