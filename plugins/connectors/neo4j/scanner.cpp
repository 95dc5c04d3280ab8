// The scan of one run: driver, session, pages, cursor.
#include <limits>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/strings.h"
#include "plugins/connectors/common/transformer.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/neo4j/neo4j.h"

namespace plugins::connectors::neo4j {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

namespace {

// Bolt integers are signed, so anything above 2^63-1 is capped there; a plain cast would turn 2^63
// into a negative number. Ordinary sizes such as 500 pass unchanged.
int64_t LimitOf(uint64_t pageSize) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(pageSize > kMax ? kMax : pageSize);
}

// Parameters must reach a log line through this function, which masks secret-looking names first.
// A write error is ignored, as the text serves nothing but the log.
std::string LoggedParams(const lang::Map& params) {
  std::string json;
  (void)lang::json::Write(json, lang::Value(paramsForLogging(params)));
  return json;
}

// Converts the real, unmasked values for sending.
bolt::Map BoltParams(const lang::Map& params) {
  bolt::Map out;
  for (const auto& [k, v] : params) out[k] = ToBolt(v);
  return out;
}

}  // namespace

// Returns a reference, so the fallback for a null record is a static string rather than a
// temporary.
const std::string& scanner::datasourceName() const {
  static const std::string kNone;
  return DatasourceRecord != nullptr ? DatasourceRecord->Name : kNone;
}

// Chooses one way to log in: the token if there is one, else basic login when either the user name
// or the password is set, else none. A user name next to a token is ignored.
lang::Result<std::unique_ptr<bolt::Driver>> scanner::newDriver(const Config& settings) const {
  bolt::AuthToken auth = bolt::NoAuth();
  if (!settings.AuthToken.Get().empty()) {
    auth = bolt::BearerAuth(settings.AuthToken.Get());
  } else if (!settings.Username.empty() || !settings.Password.Get().empty()) {
    auth = bolt::BasicAuth(settings.Username, settings.Password.Get(), "");
  }
  if (NewDriverFunc) return NewDriverFunc(settings.ConnectionURI, std::move(auth));
  return bolt::NewDriver(settings.ConnectionURI, std::move(auth));
}

// Builds the query that reads rows after the cursor in a fixed order. A null cursor, or one with a
// null property, leaves out the WHERE clause and reads from the start.
lang::Result<scanner::Query> buildIncrementalQuery(const Config& settings, const common::CursorWatermark* cursor) {
  // The tie breaker goes into the query text as an expression; a blank one would leave "AS
  // ruvo_tie" with nothing before it.
  const std::string tie = util::TrimSpaces(settings.Incremental.TieBreaker);
  if (tie.empty()) return lang::Fail(errors::New("incremental.tie_breaker is required"));
  scanner::Query q;
  // The connector's own parameters are added below, so this must be a copy: the settings serve
  // every page of the run.
  q.Parameters = cloneParameters(settings.Parameters);
  const std::string& property = settings.Incremental.Property;
  // The configured query runs as a subquery, so the property and tie expressions can use only what
  // it returns: "RETURN n" allows "n.updated". WITH * keeps those columns and adds the two aliases
  // that the filter and the order refer to.
  q.Text = "CALL () { " + util::TrimSpaces(settings.Cypher) + " } WITH *, " + property + " AS " +
           std::string(kPropertyColumn) + ", " + tie + " AS " + std::string(kTieColumn);
  const bool datetime = settings.Incremental.GetPropertyType() == common::kCursorTypeDatetime;
  // A date-time cursor travels as text and must be wrapped in datetime(), as Cypher does not order
  // a string against a date-time and the filter would match no row.
  const std::string ref =
      datetime ? lang::Sprintf("datetime($%s)", kCursorPropertyParam) : "$" + std::string(kCursorPropertyParam);
  if (cursor != nullptr && !cursor->Property.IsNull()) {
    q.Text += " WHERE " + std::string(kPropertyColumn) + " > " + ref;
    // Date-times go as the stored UTC text, which datetime() reads back.
    if (datetime && cursor->Stored) {
      q.Parameters[std::string(kCursorPropertyParam)] = lang::Value(cursor->Stored->Property.Value);
    } else {
      q.Parameters[std::string(kCursorPropertyParam)] = cursor->Property;
    }
    // With a tie, rows of the same property value but a higher tie are still read. After the
    // cursor ("b", "4:x:9"), a row ("b", "4:x:10") is judged by its tie. Without one, as with a
    // cursor from resume text, rows equal to the cursor value are left out.
    if (!cursor->Tie.IsNull()) {
      q.Text += " OR (" + std::string(kPropertyColumn) + " = " + ref + " AND " + std::string(kTieColumn) + " > $" +
                std::string(kCursorTieParam) + ")";
      q.Parameters[std::string(kCursorTieParam)] = cursor->Tie;
    }
  }
  // The order must match the filter: property first, then tie. Only then does the highest row of a
  // limited page mark the point before which everything has been read.
  q.Text += " ORDER BY " + std::string(kPropertyColumn) + " ASC, " + std::string(kTieColumn) + " ASC";
  if (settings.Pagination) {
    q.Text += " LIMIT $" + std::string(kLimitParam) + " ";
    q.Parameters[std::string(kLimitParam)] = lang::Value::Int64(LimitOf(settings.PageSize));
  }
  q.Text += " RETURN *";
  return q;
}

// Incremental sync takes precedence and ignores skip, since its position is the cursor; the other
// forms ignore the cursor.
lang::Result<scanner::Query> scanner::buildQuery(const Config& settings, const common::CursorWatermark* cursor,
                                                 uint64_t skip) const {
  if (settings.Incremental.IsEnabled()) return buildIncrementalQuery(settings, cursor);
  Query q;
  q.Text = util::TrimSpaces(settings.Cypher);
  q.Parameters = cloneParameters(settings.Parameters);
  // With skip 500 and page size 500 this asks for rows 501 to 1000. Without paging the trimmed
  // query runs as configured, with no subquery around it.
  if (settings.Pagination) {
    q.Text = "CALL () { " + q.Text + " } WITH * SKIP $" + std::string(kSkipParam) + " LIMIT $" +
             std::string(kLimitParam) + " RETURN *";
    q.Parameters[std::string(kSkipParam)] = lang::Value::Int64(LimitOf(skip));
    q.Parameters[std::string(kLimitParam)] = lang::Value::Int64(LimitOf(settings.PageSize));
  }
  return q;
}

lang::Result<core::Document> scanner::transform(const lang::Map& row, const Config& settings) const {
  return common::MappedDocument(row, DatasourceRecord, settings.FieldMapping);
}

// Reads one result to its end, handing each row on as a document and keeping the highest cursor
// seen. A row that cannot be used is logged and passed over, while a cancelled context or a failed
// read ends the page through Err. Rows counts the rows that became documents.
scanner::PageResult scanner::processResult(const lang::Context& ctx, bolt::Result& result,
                                           const Config& settings) const {
  PageResult page;
  const bool incremental = settings.Incremental.IsEnabled();
  const std::string propertyType = settings.Incremental.GetPropertyType();
  const std::string& name = datasourceName();
  bolt::Record record;
  while (result.Next(ctx, &record)) {
    // Tested on every row, so a long page can be cancelled midway.
    if (lang::error err = connectors::CheckContextDone(ctx)) {
      page.Err = err;
      return page;
    }
    lang::Map row = recordToMap(record);
    if (incremental) {
      // The configured property is looked up as a key of the flattened row, not under the alias
      // from the query. "n.updated" is found because flattening node "n" writes that key; an
      // expression such as "max(updated)" is not found unless a column has that name.
      auto prop = row.find(settings.Incremental.Property);
      if (prop == row.end()) {
        LOG_WARNF("[%s connector] incremental property '%s' missing in row for datasource [%s]", ConnectorName,
                  settings.Incremental.Property, name);
        continue;
      }
      auto tie = row.find(std::string(kTieColumn));
      if (tie == row.end()) {
        LOG_WARNF("[%s connector] incremental tie value missing in row for datasource [%s]", ConnectorName, name);
        continue;
      }
      auto mark = Serializer.FromValue(prop->second, tie->second);
      if (!mark) {
        LOG_ERRORF("[%s connector] failed to normalize cursor value for datasource [%s]: %v", ConnectorName, name,
                   mark.error());
        continue;
      }
      // Keeps the largest mark and does not rely on the last row; the first usable mark is
      // compared with null and taken.
      if (common::CompareCursors(&*mark, page.Cursor ? &*page.Cursor : nullptr, propertyType) > 0) {
        page.Cursor = std::move(*mark);
      }
    }
    // The tie column exists only for the cursor and must not end up in the document's payload. It
    // has to go after the mark is built and before the mapping.
    row.erase(std::string(kTieColumn));
    auto doc = transform(row, settings);
    if (!doc) {
      LOG_ERRORF("[%s connector] transform failed for datasource [%s]: %v", ConnectorName, name, doc.error());
      continue;
    }
    if (CollectFunc) {
      if (lang::error err = CollectFunc(std::move(*doc))) {
        LOG_ERRORF("[%s connector] failed to collect document for datasource [%s]: %v", ConnectorName, name, err);
      }
    }
    ++page.Rows;
  }
  // Next gives false both at the end and on a failure, so Err has to be asked to tell them apart.
  if (lang::error err = result.Err()) {
    // An aborted read shows as the context's own error.
    page.Err = ctx.Done() ? connectors::CheckContextDone(ctx) : err;
  }
  return page;
}

// Runs the whole scan: settings, driver, login check, session, starting cursor, then one query per
// page until the data ends. Early returns are fine at any point, because the two closers below
// release the session and the driver.
lang::error scanner::Scan(const lang::Context& ctx) {
  const std::string& name = datasourceName();
  Config settings;
  if (lang::error err = loadSettings(ctx, ConnectorRecord, DatasourceRecord, &settings)) return err;

  auto driver = newDriver(settings);
  if (!driver) {
    LOG_ERRORF("[%s connector] failed to create driver for datasource [%s]: %v", ConnectorName, name, driver.error());
    return lang::Errorf("failed to create driver: %w", driver.error());
  }
  // Declared after the driver pointer, so it runs before the driver is freed. The session's closer
  // is declared later still and so runs first: the session is closed while its driver is open.
  struct DriverCloser {
    bolt::Driver* d;
    const std::string& connector;
    const std::string& datasource;
    ~DriverCloser() {
      if (lang::error err = d->Close()) {
        LOG_ERRORF("[%s connector] error closing driver for datasource [%s]: %v", connector, datasource, err);
      }
    }
  } closeDriver{driver->get(), ConnectorName, name};

  // A wrong address or a refused login shows up here under its own message, before any query is
  // sent.
  if (lang::error err = (*driver)->VerifyConnectivity(ctx)) {
    LOG_ERRORF("[%s connector] failed to verify connectivity for datasource [%s]: %v", ConnectorName, name, err);
    return lang::Errorf("failed to verify connectivity: %w", err);
  }
  bolt::SessionConfig sessionConfig;
  sessionConfig.Database = settings.Database;
  // Lets one page fit in one fetch; without paging the session keeps its own default.
  if (settings.Pagination) sessionConfig.FetchSize = LimitOf(settings.PageSize);
  std::unique_ptr<bolt::Session> session = (*driver)->NewSession(sessionConfig);
  struct SessionCloser {
    bolt::Session* s;
    const std::string& connector;
    const std::string& datasource;
    ~SessionCloser() {
      if (lang::error err = s->Close()) {
        LOG_ERRORF("[%s connector] error closing session for datasource [%s]: %v", connector, datasource, err);
      }
    }
  } closeSession{session.get(), ConnectorName, name};

  const bool incremental = settings.Incremental.IsEnabled();
  const std::string propertyType = settings.Incremental.GetPropertyType();
  std::optional<common::CursorWatermark> cursor;
  // With no saved state, a configured resume_from is parsed here, so text that does not fit the
  // property type, such as "abc" for "int", fails the run before the first query.
  if (incremental && StateManager) {
    auto loaded = StateManager->LoadWithFallback(ctx, settings.Incremental);
    if (!loaded) {
      LOG_ERRORF("[%s connector] failed to load cursor for datasource [%s]: %v", ConnectorName, name, loaded.error());
      return lang::Errorf("failed to load cursor: %w", loaded.error());
    }
    cursor = std::move(*loaded);
  }
  if (cursor) {
    LOG_INFOF("[%s connector] resuming from cursor: property=%v, tie=%v", ConnectorName, cursor->Property, cursor->Tie);
  } else {
    LOG_INFOF("[%s connector] no cursor found, starting full scan", ConnectorName);
  }

  // Used only without incremental sync, where the position is a count of rows.
  uint64_t skip = 0;
  uint64_t total = 0;
  for (int page = 1;; ++page) {
    if (ctx.Done()) {
      LOG_WARNF("[%s connector] context cancelled during scan for datasource [%s]: %v", ConnectorName, name,
                ctx.Err());
      return lang::Errorf("context cancelled during scan: %w", ctx.Err());
    }
    auto query = buildQuery(settings, cursor ? &*cursor : nullptr, skip);
    if (!query) {
      LOG_ERRORF("[%s connector] failed to build query for datasource [%s]: %v", ConnectorName, name, query.error());
      return lang::Errorf("failed to build query: %w", query.error());
    }
    // The test avoids building the masked parameter text for each page when debug output is off.
    if (lang::DebugMode()) {
      LOG_DEBUGF("[%s connector] executing cypher for datasource [%s], page=%d, query=%s, params=%s", ConnectorName,
                 name, page, query->Text, LoggedParams(query->Parameters));
    }
    auto result = session->Run(ctx, query->Text, BoltParams(query->Parameters));
    if (!result) {
      LOG_ERRORF("[%s connector] cypher execution failed for datasource [%s]: %v. query=%s params=%s", ConnectorName,
                 name, result.error(), query->Text, LoggedParams(query->Parameters));
      return lang::Errorf("cypher execution failed: %w", result.error());
    }
    PageResult got = processResult(ctx, **result, settings);
    total += got.Rows;
    if (got.Err) {
      LOG_ERRORF("[%s connector] failed processing rows for datasource [%s]: %v", ConnectorName, name, got.Err);
      return lang::Errorf("failed processing rows: %w", got.Err);
    }
    if (!incremental) {
      // Plain paging stops at an empty page, not at a short one: 1000 rows in pages of 500 take
      // three queries, with skip 0, 500 and 1000. Without paging the first result is everything.
      if (got.Rows == 0 || !settings.Pagination) break;
      skip += got.Rows;
      continue;
    }
    // No row gave a usable mark, so there is no position to go on from or to save. An empty page
    // also ends here, which is the normal end when the last full page held exactly the remaining
    // rows.
    if (!got.Cursor) {
      LOG_WARNF("[%s connector] incremental property %s missing in page for datasource [%s]; stopping incremental scan",
                ConnectorName, settings.Incremental.Property, name);
      break;
    }
    // Compared before saving, against the cursor this page was asked for. The first page of a run
    // with no saved cursor has nothing to compare with and passes.
    if (cursor && common::CompareCursors(&*got.Cursor, &*cursor, propertyType) == 0) {
      LOG_WARNF("[%s connector] incremental cursor did not advance for datasource [%s]; tie breaker expression may "
                "be invalid",
                ConnectorName, name);
      // Going on would ask for the same page again with the same
      // parameters, and get it, for ever.
      return lang::Errorf(
          "cursor stagnation detected after page %d: incremental scan cannot proceed without unique tie_breaker - "
          "property=%q value=%v did not advance",
          page, settings.Incremental.Property, got.Cursor->Property);
    }
    // Saved after the page's rows were handed on and before the loop can end, so the last page
    // counts too. If a run breaks off within a page, the older cursor stays and the next run reads
    // that page again.
    if (lang::error err = StateManager ? StateManager->Save(ctx, settings.Incremental.Property, &*got.Cursor)
                                       : lang::error()) {
      LOG_ERRORF("[%s connector] failed to persist cursor for datasource [%s]: %v", ConnectorName, name, err);
      return lang::Errorf("failed to persist cursor: %w", err);
    }
    // A page below the page size is the last one: three rows in pages of 2 give 2 and then 1, and
    // no third query is needed.
    if (got.Rows == 0 || !settings.Pagination || got.Rows < settings.PageSize) break;
    // Moved only now, as the comparison and the save above still needed both cursors.
    cursor = std::move(got.Cursor);
  }
  LOG_INFOF("[%s connector] finished scanning datasource [%s], total=%v documents processed", ConnectorName, name,
            total);
  return nullptr;
}

}  // namespace plugins::connectors::neo4j
