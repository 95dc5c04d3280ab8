#include "plugins/connectors/common/sql/mssql.h"

#include <sybfront.h>  // must precede sybdb.h
#include <sybdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "framework/core/lang/format.h"
#include "plugins/connectors/common/sql/dsn.h"
#include "plugins/connectors/common/sql/sql.h"

namespace plugins::connectors::common::sql {

namespace internal {

std::string NumberedMarkers(std::string_view query, int* count) {
  std::string out;
  int n = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '\'' || c == '"' || c == '[') {
      // A quoted literal or identifier, its closing character doubled inside.
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      for (; j < query.size(); ++j) {
        if (query[j] != close) continue;
        if (j + 1 < query.size() && query[j + 1] == close) {
          ++j;
          continue;
        }
        break;
      }
      out.append(query.substr(i, j + 1 - i));
      i = j;
    } else if (c == '-' && i + 1 < query.size() && query[i + 1] == '-') {
      const size_t end = query.find('\n', i);
      const size_t stop = end == std::string_view::npos ? query.size() : end;
      out.append(query.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '/' && i + 1 < query.size() && query[i + 1] == '*') {
      const size_t end = query.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? query.size() : end + 2;
      out.append(query.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '?') {
      out += "@p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count != nullptr) *count = n;
  return out;
}

}  // namespace internal

namespace {

struct MssqlTarget {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 1433;
  std::string database;
};

lang::Result<MssqlTarget> ParseMssqlTarget(std::string_view dsn) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (dsn.substr(0, kScheme.size()) != kScheme) {
    return lang::Fail(lang::NewError("invalid data source name: expected sqlserver://user:password@host:port"));
  }
  std::string_view rest = dsn.substr(kScheme.size());
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  MssqlTarget t;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = internal::PercentDecoded(userinfo.substr(0, colon));
    if (!user) return lang::Fail(user.error());
    t.user = *user;
    if (colon != std::string_view::npos) {
      auto password = internal::PercentDecoded(userinfo.substr(colon + 1));
      if (!password) return lang::Fail(password.error());
      t.password = *password;
    }
  }
  const size_t slash = rest.find('/');
  if (lang::error err = internal::SplitHostPort(rest.substr(0, slash), t.host, t.port)) return lang::Fail(err);
  auto pairs = internal::QueryPairs(query);
  if (!pairs) return lang::Fail(pairs.error());
  for (auto& [key, value] : *pairs) {
    if (key == "database") t.database = value;
  }
  return t;
}

// The messages DB-Library reports for one connection (its handlers are
// process-wide; each connection's user data points here).
struct Messages {
  std::mutex mu;
  std::string last;
};

// Errors of DB-Library before a connection exists have no DBPROCESS; they
// are kept per thread.
thread_local std::string t_login_error;

int OnError(DBPROCESS* dbproc, int, int, int, char* dberrstr, char* oserrstr) {
  std::string text = dberrstr != nullptr ? dberrstr : "unknown error";
  if (oserrstr != nullptr && *oserrstr != '\0') text += std::string(" (") + oserrstr + ")";
  auto* m = dbproc != nullptr ? reinterpret_cast<Messages*>(dbgetuserdata(dbproc)) : nullptr;
  if (m != nullptr) {
    std::lock_guard lock(m->mu);
    m->last = text;
  } else {
    t_login_error = text;
  }
  return INT_CANCEL;
}

int OnMessage(DBPROCESS* dbproc, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
  // Severity up to 10 is information ("changed database context" and the like).
  if (severity <= 10) return 0;
  const std::string text = lang::Sprintf("mssql: %s (error %d)", msgtext != nullptr ? msgtext : "", msgno);
  auto* m = dbproc != nullptr ? reinterpret_cast<Messages*>(dbgetuserdata(dbproc)) : nullptr;
  if (m != nullptr) {
    std::lock_guard lock(m->mu);
    m->last = text;
  } else {
    t_login_error = text;
  }
  return 0;
}

// The connection's socket, closed from a cancelling thread by shutting it
// down (DB-Library's own calls then fail on this thread).
struct Interrupt {
  std::mutex mu;
  int fd = -1;
  void Fire() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

std::string ColumnTypeName(int type) {
  switch (type) {
    case SYBINT1: return "tinyint";
    case SYBINT2: return "smallint";
    case SYBINT4: return "int";
    case SYBINT8: return "bigint";
    case SYBFLT8: return "float";
    case SYBREAL: return "real";
    case SYBBIT: case SYBBITN: return "bit";
    case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN: return "datetime";
    case SYBMSDATE: return "date";
    case SYBMSDATETIME2: return "datetime2";
    case SYBMSDATETIMEOFFSET: return "datetimeoffset";
    case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: return "varbinary";
    case SYBDECIMAL: case SYBNUMERIC: return "decimal";
    case SYBMONEY: case SYBMONEY4: return "money";
    default: return "varchar";
  }
}

class MsDB;

class MsRows final : public Rows {
 public:
  MsRows(MsDB* db, lang::Context ctx);
  ~MsRows() override { Close(); }
  const std::vector<Column>& Columns() const override { return columns_; }
  bool Next() override;
  lang::Result<lang::List> Scan() override;
  lang::error Err() const override { return err_; }
  void Close() override;
  lang::error Start();

 private:
  MsDB* db_;
  lang::Context ctx_;
  std::vector<Column> columns_;
  std::vector<int> types_;
  lang::error err_;
  bool has_row_ = false;
  bool done_ = false;
  bool closed_ = false;
  uint64_t cancel_id_ = 0;
  bool cancel_registered_ = false;
};

class MsDB final : public DB {
 public:
  explicit MsDB(MssqlTarget target) : target_(std::move(target)) {}
  ~MsDB() override { Close(); }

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
    if (dbproc_ == nullptr) return;
    {
      std::lock_guard lock(interrupt_->mu);
      interrupt_->fd = -1;
    }
    dbclose(dbproc_);
    dbproc_ = nullptr;
  }

  DBPROCESS* dbproc() const { return dbproc_; }
  const std::shared_ptr<Interrupt>& interrupt() const { return interrupt_; }
  // The last message the library reported for this connection.
  lang::error LastError(std::string_view fallback) {
    std::lock_guard lock(messages_.mu);
    return lang::NewError(messages_.last.empty() ? std::string(fallback) : messages_.last);
  }

 private:
  lang::error Connect(const lang::Context& ctx);

  MssqlTarget target_;
  DBPROCESS* dbproc_ = nullptr;
  Messages messages_;
  std::shared_ptr<Interrupt> interrupt_ = std::make_shared<Interrupt>();
};

lang::error MsDB::Connect(const lang::Context& ctx) {
  if (dbproc_ != nullptr && !DBDEAD(dbproc_)) return nullptr;
  Close();
  if (ctx.Done()) return ctx.Err();
  LOGINREC* login = dblogin();
  if (login == nullptr) return lang::NewError("out of memory allocating a login");
  DBSETLUSER(login, target_.user.c_str());
  DBSETLPWD(login, target_.password.c_str());
  DBSETLAPP(login, "ruvo");
  DBSETLCHARSET(login, "UTF-8");
  DBSETLVERSION(login, DBVERSION_74);
  int seconds = 30;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now());
    seconds = static_cast<int>(std::max<int64_t>(1, left.count()));
  }
  // The login time-out is process-wide in DB-Library; each connect sets its own.
  static std::mutex login_mu;
  std::lock_guard lock(login_mu);
  dbsetlogintime(seconds);
  t_login_error.clear();
  const std::string server = target_.host + ":" + std::to_string(target_.port);
  dbproc_ = dbopen(login, server.c_str());
  dbloginfree(login);
  if (dbproc_ == nullptr) {
    return lang::NewError(t_login_error.empty() ? "mssql: login failed" : t_login_error);
  }
  dbsetuserdata(dbproc_, reinterpret_cast<BYTE*>(&messages_));
  {
    std::lock_guard fd_lock(interrupt_->mu);
    interrupt_->fd = DBIORDESC(dbproc_);
  }
  if (!target_.database.empty() && dbuse(dbproc_, target_.database.c_str()) == FAIL) {
    lang::error err = LastError("mssql: cannot use the database");
    Close();
    return err;
  }
  return nullptr;
}

// The text of a bound argument, and the parameter type it is declared as.
std::pair<std::string, std::string_view> MssqlArgument(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Time: return {lang::FormatTime(v.AsTime(), "2006-01-02T15:04:05.9999999Z07:00"), "datetimeoffset"};
    case lang::Kind::Bool: return {v.AsBool() ? "1" : "0", "bit"};
    case lang::Kind::Int: case lang::Kind::Int8: case lang::Kind::Int16: case lang::Kind::Int32:
    case lang::Kind::Int64: case lang::Kind::Uint8: case lang::Kind::Uint16: case lang::Kind::Uint32:
      return {lang::Sprint(v), "bigint"};
    case lang::Kind::Float32: case lang::Kind::Float64: return {lang::Sprint(v), "float"};
    case lang::Kind::String: return {v.AsString(), "nvarchar(max)"};
    default: return {lang::Sprint(v), "nvarchar(max)"};
  }
}

lang::Result<std::unique_ptr<Rows>> MsDB::Query(const lang::Context& ctx, std::string_view query,
                                                const lang::List& args) {
  if (lang::error err = Connect(ctx)) return lang::Fail(err);
  {
    std::lock_guard lock(messages_.mu);
    messages_.last.clear();
  }
  auto rows = std::make_unique<MsRows>(this, ctx);
  int markers = 0;
  const std::string text = internal::NumberedMarkers(query, &markers);
  if (static_cast<size_t>(markers) != args.size()) {
    return lang::Fail(lang::Errorf("sql: expected %d arguments, got %d", markers, args.size()));
  }
  RETCODE sent = FAIL;
  if (args.empty()) {
    sent = dbcmd(dbproc_, text.c_str()) == SUCCEED ? dbsqlexec(dbproc_) : FAIL;
  } else {
    // sp_executesql @stmt, @params, @p1, ...: values travel as parameters.
    std::vector<std::pair<std::string, std::string_view>> values;
    std::string declared;
    for (size_t i = 0; i < args.size(); ++i) {
      values.push_back(MssqlArgument(args[i]));
      if (i > 0) declared += ",";
      declared += "@p" + std::to_string(i + 1) + " " + std::string(values.back().second);
    }
    auto param = [&](const char* name, const std::string& value) {
      return dbrpcparam(dbproc_, name, 0, SYBNVARCHAR, -1, static_cast<DBINT>(value.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(value.data())));
    };
    bool ok = dbrpcinit(dbproc_, "sp_executesql", 0) == SUCCEED && param("@stmt", text) == SUCCEED &&
              param("@params", declared) == SUCCEED;
    std::vector<std::string> names;
    names.reserve(values.size());
    for (size_t i = 0; ok && i < values.size(); ++i) {
      names.push_back("@p" + std::to_string(i + 1));
      ok = param(names.back().c_str(), values[i].first) == SUCCEED;
    }
    sent = ok && dbrpcsend(dbproc_) == SUCCEED ? dbsqlok(dbproc_) : FAIL;
  }
  if (sent == FAIL) {
    lang::error err = ctx.Done() ? ctx.Err() : LastError("mssql: the query failed");
    if (ctx.Done() || DBDEAD(dbproc_)) Close();
    return lang::Fail(err);
  }
  if (lang::error err = rows->Start()) return lang::Fail(err);
  return std::unique_ptr<Rows>(std::move(rows));
}

MsRows::MsRows(MsDB* db, lang::Context ctx) : db_(db), ctx_(std::move(ctx)) {
  std::shared_ptr<Interrupt> interrupt = db_->interrupt();
  cancel_id_ = ctx_.OnCancel([interrupt] { interrupt->Fire(); });
  cancel_registered_ = true;
}

lang::error MsRows::Start() {
  // The first result that has columns is the one read.
  for (;;) {
    const RETCODE r = dbresults(db_->dbproc());
    if (r == NO_MORE_RESULTS) {
      done_ = true;
      return nullptr;
    }
    if (r == FAIL) {
      err_ = ctx_.Done() ? ctx_.Err() : db_->LastError("mssql: reading the results failed");
      done_ = true;
      Close();
      return err_;
    }
    const int n = dbnumcols(db_->dbproc());
    if (n == 0) continue;
    for (int i = 1; i <= n; ++i) {
      const int type = dbcoltype(db_->dbproc(), i);
      const char* name = dbcolname(db_->dbproc(), i);
      columns_.push_back({name != nullptr ? name : "", ColumnTypeName(type)});
      types_.push_back(type);
    }
    return nullptr;
  }
}

bool MsRows::Next() {
  has_row_ = false;
  if (closed_ || done_) return false;
  const STATUS s = dbnextrow(db_->dbproc());
  if (s == NO_MORE_ROWS) {
    done_ = true;
    return false;
  }
  if (s == FAIL || s == BUF_FULL) {
    err_ = ctx_.Done() ? ctx_.Err() : db_->LastError("mssql: reading a row failed");
    done_ = true;
    return false;
  }
  if (s != REG_ROW) return Next();  // a compute row; not ours
  has_row_ = true;
  return true;
}

lang::Result<lang::Value> DecodeMssqlColumn(DBPROCESS* dbproc, int column, int type) {
  BYTE* data = dbdata(dbproc, column);
  const DBINT len = dbdatlen(dbproc, column);
  if (data == nullptr && len == 0) return lang::Value();
  switch (type) {
    case SYBINT1: return lang::Value::Uint8(*reinterpret_cast<const DBTINYINT*>(data));
    case SYBINT2: return lang::Value::Int16(*reinterpret_cast<const DBSMALLINT*>(data));
    case SYBINT4: return lang::Value::Int32(*reinterpret_cast<const DBINT*>(data));
    case SYBINT8: return lang::Value::Int64(*reinterpret_cast<const DBBIGINT*>(data));
    case SYBFLT8: return lang::Value::Float64(*reinterpret_cast<const DBFLT8*>(data));
    case SYBREAL: return lang::Value::Float32(*reinterpret_cast<const DBREAL*>(data));
    case SYBBIT: case SYBBITN: return lang::Value(*reinterpret_cast<const DBBIT*>(data) != 0);
    case SYBBINARY: case SYBVARBINARY: case SYBIMAGE:
      return lang::Value::Bytes(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
    case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN: case SYBMSDATE: case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      // Cracked into its parts; datetimeoffset's offset is taken off.
      DBDATEREC2 rec{};
      if (dbanydatecrack(dbproc, &rec, type, data) == FAIL) break;
      using namespace std::chrono;
      const year_month_day ymd{year(rec.dateyear), month(static_cast<unsigned>(rec.datemonth + 1)),
                               day(static_cast<unsigned>(rec.datedmonth))};
      if (!ymd.ok()) break;
      auto at = sys_days(ymd) + hours(rec.datehour) + minutes(rec.dateminute) + seconds(rec.datesecond) +
                nanoseconds(rec.datensecond) - minutes(rec.datetzone);
      return lang::Value(time_point_cast<lang::Time::duration>(at));
    }
    default: break;
  }
  if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT || type == SYBNVARCHAR || type == SYBNTEXT) {
    return lang::Value(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  }
  // Everything else (decimal, money, uniqueidentifier, ...) as its text.
  std::string text(static_cast<size_t>(len) * 4 + 64, '\0');
  const DBINT n = dbconvert(dbproc, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                            static_cast<DBINT>(text.size()));
  if (n < 0) return lang::Fail(lang::Errorf("sql: cannot convert a value of type %d", type));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return lang::Value(std::move(text));
}

lang::Result<lang::List> MsRows::Scan() {
  if (!has_row_) return lang::Fail(lang::NewError("sql: Scan called without calling Next"));
  lang::List row;
  row.reserve(types_.size());
  for (size_t i = 0; i < types_.size(); ++i) {
    auto v = DecodeMssqlColumn(db_->dbproc(), static_cast<int>(i + 1), types_[i]);
    if (!v) return lang::Fail(lang::Errorf("sql: column %q: %w", columns_[i].Name, v.error()));
    row.push_back(std::move(*v));
  }
  return row;
}

void MsRows::Close() {
  if (closed_) return;
  closed_ = true;
  has_row_ = false;
  if (cancel_registered_) {
    ctx_.RemoveOnCancel(cancel_id_);
    cancel_registered_ = false;
  }
  DBPROCESS* dbproc = db_->dbproc();
  if (dbproc == nullptr) return;
  if (ctx_.Done() || DBDEAD(dbproc)) {
    db_->Close();
    return;
  }
  // Discard what is left so the connection serves the next query.
  if (dbcancel(dbproc) == FAIL) db_->Close();
}

}  // namespace

void RegisterMSSQLDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
    RegisterDriver("mssql", [](std::string_view dsn) -> lang::Result<std::unique_ptr<DB>> {
      auto target = ParseMssqlTarget(dsn);
      if (!target) return lang::Fail(target.error());
      return std::unique_ptr<DB>(std::make_unique<MsDB>(std::move(*target)));
    }, [](std::string_view dsn) -> lang::Result<std::vector<std::string>> {
      auto target = ParseMssqlTarget(dsn);
      if (!target) return lang::Fail(target.error());
      return std::vector<std::string>{target->host};
    });
  });
}

}  // namespace plugins::connectors::common::sql
