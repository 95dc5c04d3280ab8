#include "plugins/connectors/common/sql/mysql.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "framework/core/lang/format.h"
#include "plugins/connectors/common/sql/dsn.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long an early close may spend reading the rest of a result before the
// connection is given up instead.
constexpr auto kDrainGrace = std::chrono::seconds(5);
// Strings start in a buffer this large; longer ones are fetched again whole.
constexpr unsigned long kInitialTextBuffer = 256;
// charsetnr of binary strings and blobs.
constexpr unsigned kBinaryCharset = 63;

// ---- the data source name --------------------------------------------------------

struct MysqlTarget {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string database;
  std::string socket;
};

// mysql://user:password@host:port/database?socket=PATH, or
// user:password@tcp(host:port)/database.
lang::Result<MysqlTarget> ParseMysqlTarget(std::string_view dsn) {
  MysqlTarget t;
  std::string_view rest = dsn;
  bool uri = false;
  for (std::string_view scheme : {"mysql://", "mariadb://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      uri = true;
      break;
    }
  }
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view userinfo;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  } else if (!uri) {
    return lang::Fail(lang::NewError("invalid data source name: expected user:password@tcp(host:port)/database"));
  }
  const size_t colon = userinfo.find(':');
  auto user = uri ? internal::PercentDecoded(userinfo.substr(0, colon)) : std::string(userinfo.substr(0, colon));
  if (!user) return lang::Fail(user.error());
  t.user = *user;
  if (colon != std::string_view::npos) {
    auto password = uri ? internal::PercentDecoded(userinfo.substr(colon + 1)) : std::string(userinfo.substr(colon + 1));
    if (!password) return lang::Fail(password.error());
    t.password = *password;
  }
  const size_t slash = rest.find('/');
  std::string_view address = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto database = internal::PercentDecoded(rest.substr(slash + 1));
    if (!database) return lang::Fail(database.error());
    t.database = *database;
  }
  if (!uri) {
    if (address.substr(0, 4) == "tcp(" && address.back() == ')') {
      address = address.substr(4, address.size() - 5);
    } else if (address.substr(0, 5) == "unix(" && address.back() == ')') {
      t.socket = std::string(address.substr(5, address.size() - 6));
      address = {};
    } else if (!address.empty()) {
      return lang::Fail(lang::Errorf("invalid data source name: unknown address %q", address));
    }
  }
  if (lang::error err = internal::SplitHostPort(address, t.host, t.port)) return lang::Fail(err);
  auto pairs = internal::QueryPairs(query);
  if (!pairs) return lang::Fail(pairs.error());
  // Other parameters are the server's business or unknown here; ignored.
  for (auto& [key, value] : *pairs) {
    if (key == "socket") t.socket = value;
  }
  return t;
}

// ---- waiting on the socket -------------------------------------------------------------

// The socket of an open connection, shared with nobody but its owner: the
// owner closes it only through Close below.
int Socket(MYSQL* conn) { return conn == nullptr ? -1 : static_cast<int>(mysql_get_socket(conn)); }

// Drives one non-blocking call to its end: `start` begins it, `cont` goes on
// with the events that happened. Waits in slices while watching the context
// and, when set, `hard_stop`. Returns null once the call is done (its own
// result is in the caller's variables), else the context's error or a
// timeout error; the connection is then in an unknown state.
lang::error Drive(MYSQL* conn, const lang::Context& ctx, std::optional<SteadyClock::time_point> hard_stop,
                  const std::function<int()>& start, const std::function<int(int)>& cont) {
  int status = start();
  while (status != 0) {
    if (ctx.Done()) return ctx.Err();
    int slice = kPollSliceMs;
    const auto now = SteadyClock::now();
    if (hard_stop) {
      if (now >= *hard_stop) return lang::NewError("sql: the server did not answer in time");
      slice = std::min<int>(slice, std::chrono::ceil<std::chrono::milliseconds>(*hard_stop - now).count());
    }
    if (auto deadline = ctx.Deadline()) {
      slice = std::clamp<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count(), 0, slice);
    }
    bool timed_out = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const int wanted = static_cast<int>(mysql_get_timeout_value_ms(conn));
      if (wanted <= slice) {
        slice = wanted;
        timed_out = true;
      }
    }
    pollfd p{Socket(conn), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    const int n = ::poll(&p, p.fd >= 0 ? 1 : 0, slice);
    if (n < 0 && errno != EINTR) return lang::Errorf("sql: waiting for the server failed: %s", std::strerror(errno));
    int happened = 0;
    if (n > 0) {
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
      if (p.revents & (POLLOUT | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_WRITE;
      if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
      happened &= status;
      if (happened == 0) happened = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    } else if (n == 0 && timed_out) {
      happened = MYSQL_WAIT_TIMEOUT;
    } else {
      continue;
    }
    status = cont(happened);
  }
  return nullptr;
}

lang::error MysqlConnError(MYSQL* conn) {
  return lang::Errorf("Error %d (%s): %s", mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn));
}

lang::error StmtError(MYSQL_STMT* stmt) {
  return lang::Errorf("Error %d (%s): %s", mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// ---- values ----------------------------------------------------------------------------

MYSQL_TIME ToMySQLTime(lang::Time t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{duration_cast<microseconds>(t - day)};
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(hms.hours().count());
  out.minute = static_cast<unsigned>(hms.minutes().count());
  out.second = static_cast<unsigned>(hms.seconds().count());
  out.second_part = static_cast<unsigned long>(hms.subseconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

std::optional<lang::Time> FromMySQLTime(const MYSQL_TIME& t) {
  using namespace std::chrono;
  const year_month_day ymd{year(static_cast<int>(t.year)), month(t.month), day(t.day)};
  if (!ymd.ok()) return std::nullopt;  // the zero date "0000-00-00" and the like
  const auto at = sys_days(ymd) + hours(t.hour) + minutes(t.minute) + seconds(t.second) + microseconds(t.second_part);
  return time_point_cast<lang::Time::duration>(at);
}

// One bound argument with the storage its MYSQL_BIND points into.
struct Param {
  long long integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
};

void BindParam(const lang::Value& v, Param& p, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  switch (v.kind()) {
    case lang::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; return;
    case lang::Kind::Bool:
      p.integer = v.AsBool() ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.integer;
      return;
    case lang::Kind::Int: case lang::Kind::Int8: case lang::Kind::Int16: case lang::Kind::Int32:
    case lang::Kind::Int64:
      p.integer = v.AsInt();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.integer;
      return;
    case lang::Kind::Uint: case lang::Kind::Uint8: case lang::Kind::Uint16: case lang::Kind::Uint32:
    case lang::Kind::Uint64:
      p.integer = static_cast<long long>(v.AsUint());
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = 1;
      b.buffer = &p.integer;
      return;
    case lang::Kind::Float32: case lang::Kind::Float64:
      p.real = v.AsFloat();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.real;
      return;
    case lang::Kind::Time:
      p.time = ToMySQLTime(v.AsTime());
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &p.time;
      return;
    case lang::Kind::Bytes:
      p.text = v.AsString();
      b.buffer_type = MYSQL_TYPE_BLOB;
      break;
    case lang::Kind::String: p.text = v.AsString(); b.buffer_type = MYSQL_TYPE_STRING; break;
    default: p.text = lang::Sprint(v); b.buffer_type = MYSQL_TYPE_STRING; break;
  }
  p.length = p.text.size();
  b.buffer = p.text.data();
  b.buffer_length = p.length;
  b.length = &p.length;
}

// How a result column is read.
enum class Read { Signed, Unsigned, Float, Double, Time, Bytes, Text };

struct Slot {
  Read read = Read::Text;
  enum_field_types type = MYSQL_TYPE_STRING;
  long long integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  std::string text;
  std::string whole;        // the value when it did not fit `text`
  bool long_value = false;  // whether `whole` holds this row's value
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Read ReadOf(const MYSQL_FIELD& f) {
  const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      return is_unsigned ? Read::Unsigned : Read::Signed;
    case MYSQL_TYPE_FLOAT: return Read::Float;
    case MYSQL_TYPE_DOUBLE: return Read::Double;
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP: case MYSQL_TYPE_NEWDATE:
      return Read::Time;
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: case MYSQL_TYPE_BIT:
      return f.charsetnr == kBinaryCharset ? Read::Bytes : Read::Text;
    default: return Read::Text;
  }
}

lang::Value IntegerValue(enum_field_types type, bool is_unsigned, long long v) {
  const auto u = static_cast<unsigned long long>(v);
  switch (type) {
    case MYSQL_TYPE_TINY: return is_unsigned ? lang::Value::Uint8(static_cast<uint8_t>(u)) : lang::Value::Int8(static_cast<int8_t>(v));
    case MYSQL_TYPE_SHORT:
      return is_unsigned ? lang::Value::Uint16(static_cast<uint16_t>(u)) : lang::Value::Int16(static_cast<int16_t>(v));
    case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG:
      return is_unsigned ? lang::Value::Uint32(static_cast<uint32_t>(u)) : lang::Value::Int32(static_cast<int32_t>(v));
    default: return is_unsigned ? lang::Value::Uint64(u) : lang::Value::Int64(v);
  }
}

std::string_view MysqlTypeName(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
      return "BLOB";
    case MYSQL_TYPE_STRING: return "CHAR";
    case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR: return "VARCHAR";
    default: return "UNKNOWN";
  }
}

// ---- the handle and its rows -----------------------------------------------------------

class MyDB;

class MyRows final : public Rows {
 public:
  MyRows(MyDB* db, MYSQL_STMT* stmt, lang::Context ctx) : db_(db), stmt_(stmt), ctx_(std::move(ctx)) {}
  ~MyRows() override { Close(); }

  const std::vector<Column>& Columns() const override { return columns_; }
  bool Next() override;
  lang::Result<lang::List> Scan() override;
  lang::error Err() const override { return err_; }
  void Close() override;

  // Reads the column list and binds the result buffers.
  lang::error Start();

 private:
  MyDB* db_;
  MYSQL_STMT* stmt_;
  lang::Context ctx_;
  std::vector<Column> columns_;
  std::vector<bool> unsigned_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  lang::error err_;
  lang::error row_err_;
  bool has_row_ = false;
  bool done_ = false;
  bool closed_ = false;
};

class MyDB final : public DB {
 public:
  explicit MyDB(MysqlTarget target) : target_(std::move(target)) {}
  ~MyDB() override { Close(); }

  lang::error Ping(const lang::Context& ctx) override {
    if (lang::error err = Connect(ctx)) return err;
    int ret = 0;
    if (lang::error err = Drive(
            conn_, ctx, std::nullopt, [&] { return mysql_ping_start(&ret, conn_); },
            [&](int s) { return mysql_ping_cont(&ret, conn_, s); })) {
      Broken();
      return err;
    }
    if (ret != 0) {
      lang::error err = MysqlConnError(conn_);
      Broken();
      return err;
    }
    return nullptr;
  }

  lang::Result<std::unique_ptr<Rows>> Query(const lang::Context& ctx, std::string_view query,
                                            const lang::List& args) override;

  void Close() override {
    if (conn_ == nullptr) return;
    // COM_QUIT is a courtesy; a peer that does not take it in time gets the
    // socket shut down, after which the close ends at once.
    int status = mysql_close_start(conn_);
    if (status != 0 &&
        Drive(conn_, lang::Background(), SteadyClock::now() + std::chrono::seconds(1), [&] { return status; },
              [&](int s) { return status = mysql_close_cont(conn_, s); })) {
      if (const int fd = Socket(conn_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      for (int i = 0; status != 0 && i < 100; ++i) status = mysql_close_cont(conn_, status);
    }
    conn_ = nullptr;
  }

  // Drops a connection left in an unknown state at once (nothing is sent:
  // the server sees the socket close and ends what it was running). The next
  // call connects anew.
  void Broken() {
    if (conn_ == nullptr) return;
    const int fd = Socket(conn_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    Close();
  }

  MYSQL* conn() const { return conn_; }
  // The rows still reading from the connection, closed before the next
  // statement runs (their unread rows would otherwise be taken for its own).
  MyRows* active = nullptr;

 private:
  lang::error Connect(const lang::Context& ctx);
  lang::error Exec(const lang::Context& ctx, const char* statement);

  MysqlTarget target_;
  MYSQL* conn_ = nullptr;
};

lang::error MyDB::Connect(const lang::Context& ctx) {
  if (conn_ != nullptr) return nullptr;
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return lang::NewError("out of memory allocating a connection");
  const my_bool yes = 1;
  mysql_options(conn, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(conn, MYSQL_REPORT_DATA_TRUNCATION, &yes);
  // No option files: the data source name says everything.
  conn_ = conn;
  MYSQL* ret = nullptr;
  const char* socket = target_.socket.empty() ? nullptr : target_.socket.c_str();
  const char* database = target_.database.empty() ? nullptr : target_.database.c_str();
  lang::error err = Drive(
      conn_, ctx, std::nullopt,
      [&] {
        return mysql_real_connect_start(&ret, conn_, target_.host.c_str(), target_.user.c_str(),
                                        target_.password.c_str(), database, target_.port, socket, 0);
      },
      [&](int s) { return mysql_real_connect_cont(&ret, conn_, s); });
  if (!err && ret == nullptr) err = MysqlConnError(conn_);
  if (err) {
    Broken();
    return err;
  }
  // Times cross the wire in UTC both ways.
  return Exec(ctx, "SET time_zone = '+00:00'");
}

lang::error MyDB::Exec(const lang::Context& ctx, const char* statement) {
  auto rows = Query(ctx, statement, {});
  if (!rows) return rows.error();
  (*rows)->Close();
  return (*rows)->Err();
}

lang::Result<std::unique_ptr<Rows>> MyDB::Query(const lang::Context& ctx, std::string_view query,
                                                const lang::List& args) {
  if (active != nullptr) active->Close();
  if (lang::error err = Connect(ctx)) return lang::Fail(err);
  MYSQL_STMT* stmt = mysql_stmt_init(conn_);
  if (stmt == nullptr) return lang::Fail(MysqlConnError(conn_));
  auto rows = std::make_unique<MyRows>(this, stmt, ctx);
  active = rows.get();
  int ret = 0;
  const std::string text(query);
  if (lang::error err = Drive(
          conn_, ctx, std::nullopt,
          [&] { return mysql_stmt_prepare_start(&ret, stmt, text.data(), text.size()); },
          [&](int s) { return mysql_stmt_prepare_cont(&ret, stmt, s); })) {
    Broken();
    return lang::Fail(err);
  }
  if (ret != 0) return lang::Fail(StmtError(stmt));
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return lang::Fail(lang::Errorf("sql: expected %d arguments, got %d", mysql_stmt_param_count(stmt), args.size()));
  }
  std::vector<Param> params(args.size());
  std::vector<MYSQL_BIND> binds(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], params[i], binds[i]);
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return lang::Fail(StmtError(stmt));
  if (lang::error err = Drive(
          conn_, ctx, std::nullopt, [&] { return mysql_stmt_execute_start(&ret, stmt); },
          [&](int s) { return mysql_stmt_execute_cont(&ret, stmt, s); })) {
    Broken();
    return lang::Fail(err);
  }
  if (ret != 0) return lang::Fail(StmtError(stmt));
  if (lang::error err = rows->Start()) return lang::Fail(err);
  return std::unique_ptr<Rows>(std::move(rows));
}

lang::error MyRows::Start() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) {  // a statement without rows
    done_ = true;
    return nullptr;
  }
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  slots_.resize(n);
  binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    columns_.push_back({std::string(f.name, f.name_length), std::string(MysqlTypeName(f.type))});
    unsigned_.push_back((f.flags & UNSIGNED_FLAG) != 0);
    Slot& s = slots_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    s.read = ReadOf(f);
    s.type = f.type;
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.read) {
      case Read::Signed:
      case Read::Unsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.integer;
        b.is_unsigned = s.read == Read::Unsigned;
        break;
      case Read::Float: b.buffer_type = MYSQL_TYPE_FLOAT; b.buffer = &s.f; break;
      case Read::Double: b.buffer_type = MYSQL_TYPE_DOUBLE; b.buffer = &s.d; break;
      case Read::Time: b.buffer_type = MYSQL_TYPE_DATETIME; b.buffer = &s.time; break;
      case Read::Bytes:
      case Read::Text:
        s.text.resize(kInitialTextBuffer);
        b.buffer_type = s.read == Read::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = s.text.data();
        b.buffer_length = kInitialTextBuffer;
        break;
    }
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    err_ = StmtError(stmt_);
    done_ = true;
    Close();
    return err_;
  }
  return nullptr;
}

bool MyRows::Next() {
  has_row_ = false;
  row_err_ = nullptr;
  if (closed_ || done_) return false;
  int ret = 0;
  if (lang::error err = Drive(
          db_->conn(), ctx_, std::nullopt, [&] { return mysql_stmt_fetch_start(&ret, stmt_); },
          [&](int s) { return mysql_stmt_fetch_cont(&ret, stmt_, s); })) {
    err_ = err;
    done_ = true;
    db_->Broken();
    return false;
  }
  if (ret == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (ret == 1) {
    err_ = StmtError(stmt_);
    done_ = true;
    return false;
  }
  has_row_ = true;
  // A string longer than its buffer is read again, whole, from the row the
  // fetch holds (no I/O); the bound buffers stay as they are.
  for (unsigned i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    s.whole.clear();
    s.long_value = false;
    if (s.is_null || (s.read != Read::Text && s.read != Read::Bytes) || s.length <= binds_[i].buffer_length) continue;
    s.whole.resize(s.length);
    MYSQL_BIND b = binds_[i];
    unsigned long length = 0;
    b.buffer = s.whole.data();
    b.buffer_length = s.length;
    b.length = &length;
    if (mysql_stmt_fetch_column(stmt_, &b, i, 0) != 0) {
      row_err_ = lang::Errorf("sql: column %q: %w", columns_[i].Name, StmtError(stmt_));
      break;
    }
    s.long_value = true;
  }
  return true;
}

lang::Result<lang::List> MyRows::Scan() {
  if (!has_row_) return lang::Fail(lang::NewError("sql: Scan called without calling Next"));
  if (row_err_) return lang::Fail(row_err_);
  lang::List row;
  row.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.is_null) {
      row.emplace_back();
      continue;
    }
    switch (s.read) {
      case Read::Signed:
      case Read::Unsigned: row.push_back(IntegerValue(s.type, unsigned_[i], s.integer)); break;
      case Read::Float: row.push_back(lang::Value::Float32(s.f)); break;
      case Read::Double: row.push_back(lang::Value::Float64(s.d)); break;
      case Read::Time: {
        auto t = FromMySQLTime(s.time);
        if (!t) {
          return lang::Fail(lang::Errorf("sql: column %q: cannot decode %04d-%02d-%02d as a time", columns_[i].Name,
                                         s.time.year, s.time.month, s.time.day));
        }
        row.push_back(lang::Value(*t));
        break;
      }
      case Read::Bytes:
        row.push_back(lang::Value::Bytes(s.long_value ? s.whole : s.text.substr(0, s.length)));
        break;
      case Read::Text: row.push_back(lang::Value(s.long_value ? s.whole : s.text.substr(0, s.length))); break;
    }
  }
  return row;
}

void MyRows::Close() {
  if (closed_) return;
  closed_ = true;
  has_row_ = false;
  if (db_->active == this) db_->active = nullptr;
  if (db_->conn() == nullptr) {
    // The connection is gone and took the statement's server side with it;
    // this frees the client side without any I/O.
    mysql_stmt_close(stmt_);
    return;
  }
  my_bool ret = 0;
  if (!done_) {
    // Read what is left so the connection can serve the next query; give it
    // up when that takes too long.
    const auto stop = SteadyClock::now() + kDrainGrace;
    int fetched = 0;
    while (fetched == 0 || fetched == MYSQL_DATA_TRUNCATED) {
      if (Drive(
              db_->conn(), ctx_, stop, [&] { return mysql_stmt_fetch_start(&fetched, stmt_); },
              [&](int s) { return mysql_stmt_fetch_cont(&fetched, stmt_, s); })) {
        db_->Broken();
        mysql_stmt_close(stmt_);
        return;
      }
    }
    done_ = true;
  }
  if (Drive(
          db_->conn(), lang::Background(), SteadyClock::now() + kDrainGrace,
          [&] { return mysql_stmt_close_start(&ret, stmt_); },
          [&](int s) { return mysql_stmt_close_cont(&ret, stmt_, s); })) {
    db_->Broken();
  }
}

}  // namespace

void RegisterMySQLDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    RegisterDriver("mysql", [](std::string_view dsn) -> lang::Result<std::unique_ptr<DB>> {
      auto target = ParseMysqlTarget(dsn);
      if (!target) return lang::Fail(target.error());
      return std::unique_ptr<DB>(std::make_unique<MyDB>(std::move(*target)));
    }, [](std::string_view dsn) -> lang::Result<std::vector<std::string>> {
      auto target = ParseMysqlTarget(dsn);
      if (!target) return lang::Fail(target.error());
      return std::vector<std::string>{target->socket.empty() ? target->host : target->socket};
    });
  });
}

}  // namespace plugins::connectors::common::sql
