/*
 * Runs one configured SQL query and turns its rows into documents. Scan checks the settings first,
 * then opens and pings the database, and processQuery fetches page after page, with processRows
 * converting and delivering the rows of each page. Failures split in two: one bad row is logged
 * and skipped, while a failed query, a cancelled context or a shutdown ends the run with an error.
 * The counts that processRows fills in drive both the paging and the final warning about skipped
 * rows.
 */
#include "plugins/connectors/common/scanner.h"

#include <cctype>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/common/transformer.h"
#include "plugins/connectors/errors.h"

namespace plugins::connectors::common {

namespace global = framework::core::global;
namespace orm = framework::core::orm;
namespace util = framework::core::util;

namespace {

// The cast matters: std::isalnum is undefined for negative values, which a plain char may hold for
// non-ASCII bytes. The underscore counts as a word character, so "order_by" is one word.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// True when `word` stands at `pos` with no word character on either side. Only the text is
// lowered, so `word` must be given in lower case. The length check comes first and makes a `pos`
// at the end of the text a plain false.
bool WordAt(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  if (pos > 0 && WordChar(text[pos - 1])) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lang::ToLowerASCII(text[pos + i]) != word[i]) return false;
  }
  const size_t end = pos + word.size();
  return end == text.size() || !WordChar(text[end]);
}

bool Debug() { return global::Env()->IsDebug.load(); }

// Used in place of the datasource's ID when no record is set.
const std::string kNoID;

}  // namespace

bool hasOrderByClause(std::string_view query) {
  for (size_t i = 0; i < query.size(); ++i) {
    if (!WordAt(query, i, "order")) continue;
    // Skips the five letters of "order". In "order\n\tby" the loop below then passes two blanks
    // and leaves j on the "b".
    size_t j = i + 5;
    size_t blanks = 0;
    while (j < query.size() && std::isspace(static_cast<unsigned char>(query[j]))) {
      ++j;
      ++blanks;
    }
    if (blanks > 0 && WordAt(query, j, "by")) return true;
  }
  return false;
}

// Returns a reference, so the fallback for a missing record must be a static that outlives the
// call.
const std::string& Scanner::DatasourceName() const {
  static const std::string kNone;
  return DatasourceRecord != nullptr ? DatasourceRecord->Name : kNone;
}

// Returns a database that has answered a ping. The caller owns it and must close it; when the ping
// fails it is closed here, since the caller gets only the error.
lang::Result<std::unique_ptr<sql::DB>> Scanner::connect(const lang::Context& ctx, const Config& cfg) const {
  const std::string& dsName = DatasourceName();
  auto opened = sql::Open(DriverName, cfg.ConnectionURI);
  if (!opened) {
    LOG_ERRORF("[%s connector] failed to open database connection for datasource [%s]: %v", ConnectorName, dsName,
               opened.error());
    return lang::Fail(lang::Errorf("failed to open database connection: %w", opened.error()));
  }
  std::unique_ptr<sql::DB> db = std::move(*opened);
  // The time-out derives from the caller's context, so the ping ends at whichever comes first, the
  // caller's cancellation or the limit. It covers the ping alone, not the later queries.
  auto [pingCtx, cancelPing] = lang::WithTimeout(ctx, kScannerPingTimeout);
  lang::error err = db->Ping(pingCtx);
  cancelPing();
  if (err) {
    db->Close();
    LOG_ERRORF("[%s connector] failed to connect to database for datasource [%s]: %v", ConnectorName, dsName, err);
    return lang::Fail(lang::Errorf("failed to connect to database: %w", err));
  }
  LOG_DEBUGF("[%s connector] successfully connected to %s for datasource [%s]", ConnectorName, DriverName, dsName);
  return db;
}

// Needs only a connection URI: a missing query or a missing ORDER BY is not reported here, though
// Scan refuses both.
lang::error Scanner::CheckConnection(const lang::Context& ctx) {
  Config cfg;
  if (lang::error err = connectors::ParseConnectorConfigure(ConnectorRecord, DatasourceRecord, &cfg)) {
    return lang::Errorf("failed to parse configuration: %w", err);
  }
  if (cfg.ConnectionURI.empty()) return lang::NewError("connection_uri is required");
  auto db = connect(ctx, cfg);
  if (!db) return db.error();
  (*db)->Close();
  return nullptr;
}

lang::Result<std::vector<std::string>> Scanner::Hosts() const {
  Config cfg;
  if (lang::error err = connectors::ParseConnectorConfigure(ConnectorRecord, DatasourceRecord, &cfg)) {
    return lang::Fail(lang::Errorf("failed to parse configuration: %w", err));
  }
  if (cfg.ConnectionURI.empty()) return lang::Fail(lang::NewError("connection_uri is required"));
  return sql::Hosts(DriverName, cfg.ConnectionURI);
}

// Settings are checked before the database is opened, so a faulty configuration costs no
// connection. Errors from the query are wrapped with %w, so a caller can still recognise a
// cancelled context in the chain.
lang::error Scanner::Scan(const lang::Context& ctx) {
  const std::string& dsName = DatasourceName();
  Config cfg;
  if (lang::error err = connectors::ParseConnectorConfigure(ConnectorRecord, DatasourceRecord, &cfg)) {
    LOG_ERRORF("[%s connector] parsing connector configuration failed for datasource [%s]: %v", ConnectorName,
               dsName, err);
    return lang::Errorf("failed to parse configuration: %w", err);
  }
  if (cfg.ConnectionURI.empty()) {
    LOG_ERRORF("[%s connector] ConnectionURI is required for datasource [%s]", ConnectorName, dsName);
    return lang::NewError("connection_uri is required");
  }
  if (cfg.SQL.empty()) {
    LOG_ERRORF("[%s connector] SQL query is required for datasource [%s]", ConnectorName, dsName);
    return lang::NewError("sql query is required");
  }
  // Offsets over an unordered result may repeat some rows and never return others.
  if (cfg.Pagination && !hasOrderByClause(cfg.SQL)) {
    LOG_ERRORF("[%s connector] pagination requires an ORDER BY clause in the query for datasource [%s]",
               ConnectorName, dsName);
    return lang::NewError("pagination requires an ORDER BY clause");
  }

  auto connected = connect(ctx, cfg);
  if (!connected) return connected.error();
  std::unique_ptr<sql::DB> db = std::move(*connected);
  // Closes the database on every return below. It is declared after `db` and so destroyed before
  // it, while the pointer is still valid; `db` must not be moved from or reset after this point.
  struct Closer {
    sql::DB* db;
    ~Closer() { db->Close(); }
  } closer{db.get()};

  auto [queryCtx, cancelQuery] = lang::WithCancel(ctx);
  lang::error err = processQuery(queryCtx, *db, cfg);
  // Cancelled before the error is looked at, so the context is released on success and on failure
  // alike.
  cancelQuery();
  if (err) return lang::Errorf("failed to process query: %w", err);
  LOG_DEBUGF("[%s connector] finished scanning datasource [%s]", ConnectorName, dsName);
  return nullptr;
}

// Builds the query once, then runs it page by page until a short page, or just once without
// pagination. `args` stays the same for every page, so the incremental bound does not move while
// documents are being delivered.
lang::error Scanner::processQuery(const lang::Context& ctx, sql::DB& db, const Config& cfg) {
  const std::string& dsName = DatasourceName();
  std::string query = cfg.SQL;
  lang::List args;
  if (!cfg.LastModifiedField.empty()) {
    const std::string dsID = DatasourceRecord != nullptr ? DatasourceRecord->ID : "";
    auto last = GetLastSyncValue(dsID);
    if (!last) {
      LOG_ERRORF("[%s connector] failed to get last sync value for datasource [%s]: %v", ConnectorName, dsName,
                 last.error());
      return lang::Errorf("failed to get last sync value: %w", last.error());
    }
    // The query text and `args` change together: the rewritten query expects exactly one bound
    // argument, and the untouched query gets none. Without a last value or without a builder the
    // configured query runs as it is.
    if (*last && IncrementalQueryBuilder) {
      query = IncrementalQueryBuilder(cfg.SQL, cfg.LastModifiedField);
      // The hooks compare with ">"; a second of slack keeps rows written later
      // in the newest indexed second, and rows sent again overwrite themselves.
      const lang::Time bound = **last - kIncrementalSlack;
      args.push_back(lang::Value(bound));
      LOG_DEBUGF("[%s connector] performing incremental sync for datasource [%s] where %s > %s", ConnectorName,
                 dsName, cfg.LastModifiedField, lang::FormatTime(bound, lang::kRFC3339Nano));
    } else {
      LOG_DEBUGF("[%s connector] performing full sync for datasource [%s] (no last sync value found)",
                 ConnectorName, dsName);
    }
  }

  // A page size of 0 means the default. Left at 0, the test for a short page further down could
  // not become true and a paged run would not end.
  const uint64_t pageSize = cfg.PageSize == 0 ? kDefaultPageSize : cfg.PageSize;
  uint64_t offset = 0;
  uint64_t skipped = 0;
  for (;;) {
    std::string text = query;
    // Each page is built from `query`, not from the previous `text`, so paging clauses do not pile
    // up.
    if (cfg.Pagination && PaginationQueryBuilder) text = PaginationQueryBuilder(query, pageSize, offset);
    if (Debug()) LOG_DEBUGF("[%s connector] execute query [%s] for datasource [%s]", ConnectorName, text, dsName);
    auto rows = db.Query(ctx, text, args);
    if (!rows) {
      LOG_ERRORF("[%s connector] failed to execute query [%s] for datasource [%s]: %v", ConnectorName, text, dsName,
                 rows.error());
      return lang::Errorf("failed to execute query: %w", rows.error());
    }
    RowCounts counts;
    lang::error err = processRows(ctx, **rows, cfg, &counts);
    (*rows)->Close();
    // Cannot wrap below zero, because processRows raises `handed` at most once for each row it has
    // counted as read.
    skipped += counts.read - counts.handed;
    if (err) {
      LOG_ERRORF("[%s connector] error processing rows for datasource [%s]: %v", ConnectorName, dsName, err);
      return lang::Errorf("failed to process rows: %w", err);
    }
    // Fewer rows than asked for marks the last page. With a page size of 2, five rows are read as
    // 2, 2 and 1; four rows need a third, empty page, because a full page cannot show that it is
    // the last. The test uses `read`, as a skipped row would make a full page look short.
    if (!cfg.Pagination || counts.read < pageSize) break;
    offset += pageSize;
  }
  if (skipped > 0) {
    LOG_WARNF("[%s connector] skipped %d rows that failed to scan or transform for datasource [%s]", ConnectorName,
              skipped, dsName);
  }
  return nullptr;
}

// Reads one result to its end and adds to `counts`, which holds the rows seen so far even when an
// error is returned. A row that cannot be scanned or transformed is counted as read but not as
// handed.
lang::error Scanner::processRows(const lang::Context& ctx, sql::Rows& rows, const Config& cfg, RowCounts* counts) {
  const std::string& dsName = DatasourceName();
  for (;;) {
    // Both stop conditions are tested before each fetch, so a run that should stop reads no
    // further row. They return errors instead of leaving the loop, since processQuery would
    // otherwise take the partial page for the last one and report success.
    if (ctx.Done()) {
      LOG_INFOF("[%s connector] context cancelled, stopping row processing for datasource [%s]", ConnectorName,
                dsName);
      return ctx.Err();
    }
    if (global::ShuttingDown()) {
      LOG_INFOF("[%s connector] system is shutting down, stopping row processing for datasource [%s]", ConnectorName,
                dsName);
      return lang::NewError("system shutting down");
    }
    if (!rows.Next()) break;
    ++counts->read;
    auto record = scanRowToMap(rows);
    if (!record) {
      LOG_ERRORF("[%s connector] failed to scan row for datasource [%s]: %v", ConnectorName, dsName, record.error());
      continue;
    }
    auto doc = transformRowToDocument(*record, cfg);
    if (!doc) {
      LOG_ERRORF("[%s connector] transforming row to doc failed for datasource [%s]: %v", ConnectorName, dsName,
                 doc.error());
      continue;
    }
    if (CollectFunc) {
      // A failed delivery is logged and the scan goes on. The row still counts as handed, so the
      // skipped-rows warning does not include it.
      if (lang::error err = CollectFunc(std::move(*doc))) {
        LOG_ERRORF("[%s connector] failed to collect document for datasource [%s]: %v", ConnectorName, dsName, err);
      }
    }
    ++counts->handed;
  }
  // Next returns false both at the end of the rows and on a failure; only Err tells the two apart.
  if (lang::error err = rows.Err()) {
    // The context's end shows as the driver's error; report it as the context's.
    if (ctx.Done()) return ctx.Err();
    return err;
  }
  return nullptr;
}

// Keys the row's values by column name. When a query returns two columns of the same name, the
// later one that is not NULL wins.
lang::Result<lang::Map> Scanner::scanRowToMap(sql::Rows& rows) const {
  auto values = rows.Scan();
  if (!values) return lang::Fail(values.error());
  const auto& columns = rows.Columns();
  lang::Map record;
  for (size_t i = 0; i < columns.size() && i < values->size(); ++i) {
    // NULL columns are absent, so they never reach the payload.
    if (!(*values)[i].IsNull()) record[columns[i].Name] = std::move((*values)[i]);
  }
  return record;
}

// An identifier set by the mapping is kept. Otherwise the ID is the digest of the datasource ID, a
// dash and the row's JSON, so equal rows of two datasources stay apart, while two identical rows
// of one datasource share a document.
lang::Result<core::Document> Scanner::transformRowToDocument(const lang::Map& record, const Config& cfg) const {
  core::Document doc = MappedDocument(record, DatasourceRecord, cfg.FieldMapping);
  if (doc.ID.empty()) {
    // The row itself names the document, so a run over the same rows
    // overwrites them instead of adding copies.
    std::string canonical;
    if (lang::error err = lang::json::Write(canonical, lang::Value(record))) return lang::Fail(err);
    doc.ID = util::cert::MD5digest(lang::Sprintf("%s-%s", DatasourceRecord != nullptr ? DatasourceRecord->ID : kNoID,
                                                 canonical));
  }
  return doc;
}

// A missing storage handler, a failed search, no hit and a newest document without an `updated`
// time all give nullopt as a success, and processQuery then reads everything. Trouble with the
// index therefore costs a full sync and does not fail the scan.
lang::Result<std::optional<lang::Time>> Scanner::GetLastSyncValue(std::string_view datasourceID) const {
  if (!orm::HasHandler()) {
    LOG_ERRORF("[%s connector] fetch last updated doc failed, datasource id: [%s]: %v", ConnectorName, datasourceID,
               "no storage backend is registered");
    return std::optional<lang::Time>();
  }
  auto octx = orm::NewContext();
  octx->DirectReadAccess();
  orm::QueryBuilder qb = orm::NewQuery();
  // One hit is enough: sorted by `updated` in descending order, the first is the newest.
  qb.Size(1);
  qb.SortBy(orm::Sort{"updated", std::string(orm::kDesc)});
  qb.Filter(orm::TermsQuery("source.id", lang::List{lang::Value(std::string(datasourceID))}));
  std::vector<core::Document> hits;
  auto result =
      framework::core::elastic::SearchV2WithResultItemMapper(orm::WithModel(octx, core::Document{}), &hits, &qb);
  if (!result) {
    LOG_ERRORF("[%s connector] fetch last updated doc failed, datasource id: [%s]: %v", ConnectorName, datasourceID,
               result.error());
    return std::optional<lang::Time>();
  }
  if (hits.empty() || !hits.front().Updated) return std::optional<lang::Time>();
  return std::optional<lang::Time>(*hits.front().Updated);
}

}  // namespace plugins::connectors::common
