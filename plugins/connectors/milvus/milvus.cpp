/*
 * Reads one Milvus collection for a datasource and hands its rows on as documents, either from the
 * start or from a saved cursor. Fetch builds the settings, the cursor state and a scanner; Scan
 * then connects, reads the schema, completes the output fields, loads the collection and pages
 * through it. That order matters, because later steps rely on client_, schema_, primaryKey_ and
 * cfg_.OutputFields as the earlier ones left them. An incremental run turns the greatest cursor of
 * a page into the filter of the next, while a full run moves an offset.
 */
#include "plugins/connectors/milvus/milvus.h"

#include <algorithm>
#include <charconv>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/without_cancel.h"
#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/common/transformer.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/milvus/scanner.h"

namespace plugins::connectors::milvus {

namespace global = framework::core::global;
namespace util = framework::core::util;

namespace {

// Bounds the release call, which runs on a context that the run's cancellation no longer reaches
// and so needs a limit of its own.
constexpr lang::Duration kReleaseTimeout = lang::Duration::Seconds(5);

// The shortest text that reads back as the same double.
std::string ShortestFloat(double f) {
  // The shortest form of a double takes at most 24 characters, so the buffer has room to spare.
  // to_chars writes no terminating zero, which is why the string is built from the range up to
  // end.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, end) : lang::Sprint(f);
}

int64_t MillisOf(lang::Time t) {
  // The cast cuts off anything below a millisecond: 1.2349 seconds after the epoch becomes 1234.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string IntegerText(const lang::Value& v) {
  // Unsigned values take their own path because those from 2^63 upwards do not fit the signed
  // type.
  return v.IsUnsignedInt() ? std::to_string(v.AsUint()) : std::to_string(v.AsInt());
}

}  // namespace

// Makes a quoted literal for a filter expression. The text a"b becomes "a\"b", so a quote inside a
// value cannot end the literal early. A value containing ") or (" or ") and (" is refused with an
// error, which ends the scan, since both callers pass the error on.
lang::Result<std::string> escapeStringForFilter(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    // The backslash needs escaping as well as the quote; otherwise a value ending in a backslash
    // would swallow the closing quote.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  if (escaped.find(") or (") != std::string::npos || escaped.find(") and (") != std::string::npos) {
    return lang::Fail(lang::Errorf("string value contains suspicious filter expression patterns: %q", text));
  }
  return "\"" + escaped + "\"";
}

// ---- scanner ------------------------------------------------------------------

lang::error scanner::connect() {
  ClientConfig cc{cfg_.Address, cfg_.Username, cfg_.Password.Get(), cfg_.DBName};
  // A factory given to the scanner takes the place of the REST client, which is how a scripted
  // server gets in. Everything after connect dereferences client_, so it has to succeed first.
  auto made = factory_ ? factory_(cc) : NewRESTClient(cc);
  if (!made) return lang::Errorf("failed to connect to Milvus at %s: %w", cfg_.Address, made.error());
  client_ = std::move(*made);
  LOG_INFOF("[%s] [%s] connected to Milvus: %s", kName, datasource_.Name, cfg_.Address);
  return nullptr;
}

// Fetches the schema, finds the primary key and settles which fields to read. Configured fields
// are only checked against the schema. With none configured, the list is filled here: for id
// (primary key), title and a FloatVector field it becomes just title, and
// ensureRequiredOutputFields adds id afterwards.
lang::error scanner::describeCollection(const lang::Context& ctx) {
  auto described = client_->DescribeCollection(ctx, cfg_.Collection);
  if (!described) return lang::Errorf("failed to describe collection %q: %w", cfg_.Collection, described.error());
  schema_ = std::move(*described);
  primaryKey_.clear();
  for (const FieldSchema& f : schema_.Fields) {
    if (f.PrimaryKey) {
      primaryKey_ = f.Name;
      break;
    }
  }
  // Without a key there would be nothing to build a document ID from when the mapping supplies
  // none.
  if (primaryKey_.empty()) return lang::Errorf("collection %q does not have a primary key field", cfg_.Collection);
  if (!cfg_.OutputFields.empty()) {
    // A misspelt name is reported here by name, before the collection is loaded or queried.
    for (const std::string& name : cfg_.OutputFields) {
      if (schema_.Field(name) == nullptr) {
        return lang::Errorf("configured output_field %q not found in collection %q schema", name, cfg_.Collection);
      }
    }
    return nullptr;
  }
  for (const FieldSchema& f : schema_.Fields) {
    if (f.Name != primaryKey_ && !IsVectorType(f.DataType)) cfg_.OutputFields.push_back(f.Name);
  }
  LOG_INFOF("[%s] [%s] using auto-detected output fields before required columns: %v", kName, datasource_.Name,
            cfg_.OutputFields);
  return nullptr;
}

// Adds the columns the scan itself depends on: the primary key for document IDs, and the property
// and tie-breaker for cursors. Needs the schema_ and primaryKey_ that describeCollection sets.
lang::error scanner::ensureRequiredOutputFields() {
  std::vector<std::string> required{primaryKey_};
  if (cfg_.IsIncrementalEnabled()) {
    required.push_back(cfg_.Incremental.Property);
    required.push_back(cfg_.Incremental.TieBreaker);
  }
  // These names are written into query expressions, so only the schema's own may pass.
  for (const std::string& name : required) {
    if (schema_.Field(name) == nullptr) {
      return lang::Errorf("required field %q not found in collection %q schema", name, cfg_.Collection);
    }
    // The same field may fill several roles, such as the primary key that is also the tie-breaker,
    // or may already be configured. The search keeps it from being requested twice.
    if (std::find(cfg_.OutputFields.begin(), cfg_.OutputFields.end(), name) == cfg_.OutputFields.end()) {
      cfg_.OutputFields.push_back(name);
    }
  }
  if (cfg_.IsIncrementalEnabled()) {
    const FieldSchema* tie = schema_.Field(cfg_.Incremental.TieBreaker);
    // The pointer cannot be null here, because the loop above has already found the tie-breaker in
    // the schema. A field that is neither key nor auto-ID only brings a warning, since its values
    // may still be unique.
    if (!tie->PrimaryKey && !tie->AutoID) {
      LOG_WARNF(
          "[%s] [%s] tie_breaker field %q is not primary key or auto-ID - ensure it provides uniqueness to prevent "
          "cursor stagnation. Consider using a field with high cardinality or the primary key as tie_breaker.",
          kName, datasource_.Name, cfg_.Incremental.TieBreaker);
    }
  }
  LOG_INFOF("[%s] [%s] collection %q described, primary key: %q, output fields: %v", kName, datasource_.Name,
            cfg_.Collection, primaryKey_, cfg_.OutputFields);
  return nullptr;
}

// The result tells whether this run did the loading, and so whether it must release the collection
// at the end. False means it was already fully loaded and stays that way for its other users.
lang::Result<bool> scanner::loadCollection(const lang::Context& ctx) {
  auto progress = client_->GetLoadingProgress(ctx, cfg_.Collection);
  // A failed progress request is not fatal; it is treated like an incomplete load, and the load
  // request below decides.
  if (progress && *progress == 100) {
    LOG_INFOF("[%s] [%s] collection %q already loaded", kName, datasource_.Name, cfg_.Collection);
    return false;
  }
  if (lang::error err = client_->LoadCollection(ctx, cfg_.Collection)) {
    return lang::Fail(lang::Errorf("failed to load collection %q: %w", cfg_.Collection, err));
  }
  LOG_INFOF("[%s] [%s] collection %q loaded", kName, datasource_.Name, cfg_.Collection);
  return true;
}

void scanner::releaseCollection(const lang::Context& ctx) {
  // Detached from the run's cancellation: a cancelled run still gives back what it loaded.
  auto [releaseCtx, cancel] = lang::WithTimeout(lang::WithoutCancel(ctx), kReleaseTimeout);
  lang::error err = client_->ReleaseCollection(releaseCtx, cfg_.Collection);
  cancel();
  // A failed release is only logged: this is called from a destructor, after the outcome of the
  // scan is settled.
  if (err) {
    LOG_WARNF("[%s] [%s] failed to release collection %q: %v", kName, datasource_.Name, cfg_.Collection, err);
    return;
  }
  LOG_INFOF("[%s] [%s] collection %q released", kName, datasource_.Name, cfg_.Collection);
}

lang::error scanner::Scan(const lang::Context& ctx) {
  if (lang::error err = connect()) return err;
  // Declared before the releaser below, so it is destroyed after it: the collection is released
  // while the client is still open. Both also run on the early error returns that follow them.
  lang::Cleanup closer([client = client_.get()] { client->Close(); });
  if (lang::error err = describeCollection(ctx)) return err;
  if (lang::error err = ensureRequiredOutputFields()) return err;
  auto loaded = loadCollection(ctx);
  if (!loaded) return loaded.error();
  // Gives the collection back on every way out of Scan from here on, but only if this run loaded
  // it.
  struct Releaser {
    scanner* s;
    const lang::Context& ctx;
    bool loaded;
    ~Releaser() {
      if (loaded) s->releaseCollection(ctx);
    }
  } releaser{this, ctx, *loaded};

  std::optional<common::CursorWatermark> cursor;
  if (cfg_.IsIncrementalEnabled()) {
    auto found = state_.LoadWithFallback(ctx, cfg_.Incremental);
    // An unreadable cursor stops the run. Carrying on without one would look like a first run and
    // read the whole collection again.
    if (!found) {
      LOG_ERRORF("[%s] failed to load cursor for datasource [%s]: %v", kName, datasource_.Name, found.error());
      return lang::Errorf("failed to load cursor: %w", found.error());
    }
    cursor = std::move(*found);
  }
  // The cursor is also empty when incremental reading is off, so the second message covers full
  // runs too.
  if (cursor) {
    LOG_INFOF("[%s] [%s] resuming from cursor: property=%v, tie=%v", kName, datasource_.Name, cursor->Property,
              cursor->Tie);
  } else {
    LOG_INFOF("[%s] [%s] no cursor found, starting full scan", kName, datasource_.Name);
  }
  return executePaginatedScan(ctx, std::move(cursor));
}

lang::error scanner::executePaginatedScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor) {
  if (cfg_.IsIncrementalEnabled()) return incrementalScan(ctx, std::move(cursor));
  return fullScan(ctx);
}

// Joins the configured filter with the cursor condition. Without a cursor, as in a full run or on
// the first page of a first incremental run, the result is the configured filter alone, which may
// be empty.
lang::Result<std::string> scanner::buildQueryExpression(const common::CursorWatermark* cursor) const {
  if (cursor != nullptr && cfg_.IsIncrementalEnabled()) {
    auto incremental = buildIncrementalFilter(*cursor);
    if (!incremental) return incremental;
    // Both sides need their parentheses, because "and" binds tighter than "or" and either side may
    // contain an "or". With the filter status == 1 and a cursor at ts 100, id 7, the result is
    // (status == 1) and ((ts > 100) or ((ts == 100) and (id > 7))).
    if (!cfg_.Filter.empty()) return lang::Sprintf("(%s) and (%s)", cfg_.Filter, *incremental);
    return incremental;
  }
  return cfg_.Filter;
}

// Builds the condition for rows that come strictly after the cursor. The property value must match
// the configured property type, and a mismatch is an error rather than a conversion, so a cursor
// saved under another type does not end up in a query.
lang::Result<std::string> scanner::buildIncrementalFilter(const common::CursorWatermark& cursor) const {
  const std::string& P = cfg_.Incremental.Property;
  const std::string& T = cfg_.Incremental.TieBreaker;
  if (P.empty()) return lang::Fail(lang::NewError("incremental property field is not set"));
  const lang::Value& value = cursor.Property;
  if (value.IsNull()) return lang::Fail(lang::NewError("cursor property value is nil"));

  std::string v;
  const std::string type = cfg_.Incremental.GetPropertyType();
  if (type == common::kCursorTypeInt) {
    if (!value.IsInteger()) return lang::Fail(lang::Errorf("invalid int cursor property type: %T, expected int64", value));
    v = IntegerText(value);
  } else if (type == common::kCursorTypeFloat) {
    if (!value.IsFloat()) {
      return lang::Fail(lang::Errorf("invalid float cursor property type: %T, expected float64", value));
    }
    // The text must read back as the same double, or the equality test in the tie-breaker clause
    // would miss rows that share the value.
    v = ShortestFloat(value.AsFloat());
  } else if (type == common::kCursorTypeString) {
    if (!value.IsString()) {
      return lang::Fail(lang::Errorf("invalid string cursor property type: %T, expected string", value));
    }
    auto escaped = escapeStringForFilter(value.AsString());
    if (!escaped) return lang::Fail(lang::Errorf("invalid string value in cursor property: %w", escaped.error()));
    v = std::move(*escaped);
  } else if (type == common::kCursorTypeDatetime) {
    if (value.kind() != lang::Kind::Time) {
      return lang::Fail(lang::Errorf("invalid datetime cursor property type: %T, expected time.Time", value));
    }
    // Times are compared as whole milliseconds since the epoch, written as a plain integer.
    v = std::to_string(MillisOf(value.AsTime()));
  } else {
    v = lang::Sprint(value);
  }

  // The tie-breaker has no configured type, so its literal follows the kind of the value itself:
  // numbers are written bare, strings quoted and escaped.
  if (!cursor.Tie.IsNull() && !T.empty()) {
    std::string t;
    if (cursor.Tie.IsInteger()) {
      t = IntegerText(cursor.Tie);
    } else if (cursor.Tie.IsString()) {
      auto escaped = escapeStringForFilter(cursor.Tie.AsString());
      if (!escaped) return lang::Fail(lang::Errorf("invalid string value in cursor tie-breaker: %w", escaped.error()));
      t = std::move(*escaped);
    } else if (cursor.Tie.IsFloat()) {
      t = ShortestFloat(cursor.Tie.AsFloat());
    } else {
      t = lang::Sprint(cursor.Tie);
    }
    // Rows sharing the cursor's property value are split by the tie-breaker. If a page ends at ts
    // 5, id 2, a row with ts 5, id 3 still matches the next query, while id 2 itself does not.
    return lang::Sprintf("(%s > %s) or ((%s == %s) and (%s > %s))", P, v, P, v, T, t);
  }
  // Without a tie-breaker, rows whose property equals the cursor's value are left out.
  return lang::Sprintf("%s > %s", P, v);
}

// Both scans ask this before each page. A stop comes back as an error, so an interrupted run is
// not reported as completed.
lang::error scanner::stopReason(const lang::Context& ctx) const {
  if (global::ShuttingDown()) return lang::NewError("shutting down");
  if (ctx.Done()) return ctx.Err();
  return nullptr;
}

// Pages by offset until a page is empty or short. With 2500 rows and a page size of 1000 the
// offsets are 0, 1000 and 2000, and the third page, holding 500 rows, ends the scan. With exactly
// 2000 rows a third query is needed, which comes back empty.
lang::error scanner::fullScan(const lang::Context& ctx) {
  const std::string& ds = datasource_.Name;
  const uint64_t pageSize = cfg_.GetPageSize();
  if (lang::DebugMode()) {
    LOG_DEBUGF("[%s] [%s] starting full-sync scan - collection: %s, page_size: %d", kName, ds, cfg_.Collection,
               pageSize);
  }
  uint64_t offset = 0, pages = 0, total = 0;
  for (uint64_t n = 1;; ++n) {
    if (lang::error err = stopReason(ctx)) return err;
    auto expr = buildQueryExpression(nullptr);
    if (!expr) return lang::Errorf("failed to build query expression: %w", expr.error());
    if (lang::DebugMode()) {
      LOG_DEBUGF("[%s] [%s] executing full page %d - filter: %q, output_fields: %v, offset: %d, limit: %d", kName, ds,
                 n, *expr, cfg_.OutputFields, offset, pageSize);
    }
    auto rows = client_->Query(ctx, cfg_.Collection, *expr, cfg_.OutputFields, QueryOptions{pageSize, offset});
    if (!rows) return lang::Errorf("failed to execute Milvus query for page %d: %w", n, rows.error());
    if (rows->empty()) {
      LOG_INFOF("[%s] [%s] full-sync scan complete - no more documents", kName, ds);
      break;
    }
    LOG_INFOF("[%s] [%s] processing full page %d: %d documents", kName, ds, n, rows->size());
    auto processed = processDocuments(ctx, *rows);
    if (!processed) return processed.error();
    ++pages;
    total += rows->size();
    // Advances by the rows received, including those that processDocuments logged and skipped; the
    // offset counts rows of the collection, not documents delivered.
    offset += rows->size();
    if (rows->size() < pageSize) {
      LOG_INFOF("[%s] [%s] full-sync scan complete - last page processed", kName, ds);
      break;
    }
  }
  LOG_INFOF("[%s] [%s] full-sync scan completed: %d pages, %d documents processed", kName, ds, pages, total);
  return nullptr;
}

// Reads page by page, each time asking for rows beyond the greatest cursor of the page before. The
// cursor is saved after every processed page, so a run that stops halfway resumes behind its last
// finished page instead of starting over.
lang::error scanner::incrementalScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor) {
  const std::string& ds = datasource_.Name;
  const uint64_t pageSize = cfg_.GetPageSize();
  const std::string type = cfg_.Incremental.GetPropertyType();
  LOG_INFOF("[%s] [%s] starting incremental scan - collection: %s, page_size: %d", kName, ds, cfg_.Collection,
            pageSize);
  // The greatest cursor this run has saved; the cursor loaded from an earlier run is not counted.
  std::optional<common::CursorWatermark> best;
  uint64_t pages = 0, total = 0;
  for (uint64_t n = 1;; ++n) {
    if (lang::error err = stopReason(ctx)) return err;
    auto expr = buildQueryExpression(cursor ? &*cursor : nullptr);
    if (!expr) return lang::Errorf("failed to build incremental query expression: %w", expr.error());
    if (lang::DebugMode() && cursor) {
      LOG_DEBUGF("[%s] [%s] incremental page %d - cursor: property=%v, tie=%v, filter: %q", kName, ds, n,
                 cursor->Property, cursor->Tie, *expr);
    }
    // The offset stays 0 because the filter already moves the starting point; raising it as well
    // would skip rows.
    auto rows = client_->Query(ctx, cfg_.Collection, *expr, cfg_.OutputFields, QueryOptions{pageSize, 0});
    if (!rows) return lang::Errorf("failed to execute incremental query for page %d: %w", n, rows.error());
    if (rows->empty()) {
      LOG_INFOF("[%s] [%s] incremental scan complete - no more documents", kName, ds);
      break;
    }
    LOG_INFOF("[%s] [%s] processing incremental page %d: %d documents", kName, ds, n, rows->size());
    auto processed = processDocuments(ctx, *rows);
    if (!processed) return processed.error();
    ++pages;
    total += rows->size();
    if (!processed->best) {
      return lang::Errorf("incremental sync enabled but failed to extract cursor values (property=%q tie=%q)",
                          cfg_.Incremental.Property, cfg_.Incremental.TieBreaker);
    }
    const common::CursorWatermark& C = *processed->best;
    // A page whose greatest cursor is not above the one that asked for it
    // would be asked for again and again.
    if (cursor && common::CompareCursors(&C, &*cursor, type) <= 0) {
      LOG_ERRORF(
          "[%s] [%s] cursor stagnation detected on page %d - stopping scan. Likely causes: duplicate property values "
          "without a valid tie_breaker, or unstable result ordering in Milvus. Configure a unique tie_breaker field "
          "(such as the primary key).",
          kName, ds, n);
      return lang::Errorf(
          "cursor stagnation detected after page %d: incremental scan cannot proceed without unique tie_breaker - "
          "property=%q value=%v did not advance",
          n, cfg_.Incremental.Property, C.Property);
    }
    // Saving comes after processDocuments has returned without error, so a page that fails or is
    // cancelled leaves the stored cursor where it was and is read again by the next run.
    if (!best || common::CompareCursors(&C, &*best, type) > 0) {
      if (lang::error err = state_.Save(ctx, cfg_.Incremental.Property, &C)) {
        return lang::Errorf("failed to persist incremental cursor: %w", err);
      }
      best = C;
    }
    if (rows->size() < pageSize) {
      LOG_INFOF("[%s] [%s] incremental scan complete - last page processed", kName, ds);
      break;
    }
    // This has to be a copy: C refers into processed, which is gone when this pass of the loop
    // ends.
    cursor = C;
  }
  LOG_INFOF("[%s] [%s] incremental scan completed: %d pages, %d documents processed", kName, ds, pages, total);
  return nullptr;
}

// Turns the rows of a page into documents, passes them to collect_ and works out the page's
// greatest cursor. Single bad rows are logged and counted; the page as a whole fails only on
// cancellation, when missing cursor fields leave no cursor at all, or when more than half of the
// rows failed.
lang::Result<scanner::PageOutcome> scanner::processDocuments(const lang::Context& ctx, const std::vector<Row>& rows) {
  const std::string& ds = datasource_.Name;
  const std::string type = cfg_.Incremental.GetPropertyType();
  PageOutcome out;
  size_t transformErrors = 0, collectErrors = 0, missingCursor = 0;
  for (const Row& row : rows) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    auto doc = mapToDocument(row);
    if (!doc) {
      LOG_WARNF("[%s] [%s] failed to transform document: %v", kName, ds, doc.error());
      ++transformErrors;
      continue;
    }
    if (collect_) {
      if (lang::error err = collect_(std::move(*doc))) {
        LOG_WARNF("[%s] [%s] failed to collect document: %v", kName, ds, err);
        ++collectErrors;
      }
    }
    // Full runs have no cursor to track, so out.best stays empty for them.
    if (!cfg_.IsIncrementalEnabled()) continue;
    auto cursor = extractCursor(row);
    if (!cursor) {
      LOG_WARNF("[%s] [%s] failed to extract cursor from document: %v", kName, ds, cursor.error());
      ++missingCursor;
      continue;
    }
    // The greatest cursor is found by comparison rather than taken from the last row, so it does
    // not depend on the order of rows within the page.
    if (!out.best || common::CompareCursors(&*cursor, &*out.best, type) > 0) out.best = std::move(*cursor);
  }
  const size_t N = rows.size();
  if (cfg_.IsIncrementalEnabled() && missingCursor > 0) {
    // Some missing cursors bring only a warning. With none left there is nothing to build the next
    // filter from, so the page fails.
    if (!out.best) {
      return lang::Fail(lang::Errorf(
          "all %d documents missing incremental property %q - check schema configuration and ensure output_fields "
          "includes this field",
          missingCursor, cfg_.Incremental.Property));
    }
    LOG_WARNF("[%s] [%s] %d/%d documents missing cursor fields - incremental sync may be incomplete", kName, ds,
              missingCursor, N);
  }
  const size_t F = transformErrors + collectErrors;
  // Doubling F avoids the rounding of an integer division. Of 10 rows, 5 failures are tolerated,
  // while 6 fail the page and are reported as 60.0%.
  if (N > 0 && F * 2 > N) {
    return lang::Fail(lang::Errorf(
        "high document processing failure rate: %d/%d failed (%.1f%%) - transform_errors=%d collect_errors=%d", F, N,
        100.0 * static_cast<double>(F) / static_cast<double>(N), transformErrors, collectErrors));
  }
  if (F > 0) {
    LOG_WARNF("[%s] [%s] processed %d/%d documents successfully (%d transform errors, %d collect errors)", kName, ds,
              N - F, N, transformErrors, collectErrors);
  }
  return out;
}

// Fills a document from a row, through the field mapping if one is enabled and present, otherwise
// by copying every field into the payload under its own name.
lang::Result<core::Document> scanner::mapToDocument(const Row& row) const {
  core::Document doc = core::NewConnectorDocument(datasource_);
  const common::Mapping* mapping =
      cfg_.FieldMapping.Enabled && cfg_.FieldMapping.Mapping ? &*cfg_.FieldMapping.Mapping : nullptr;
  if (mapping != nullptr) {
    common::Transformer t;
    t.SourceRecord = row;
    t.Transform(&doc, *mapping);
  } else {
    for (const auto& [name, value] : row) doc.Payload[name] = value;
  }
  // A mapping may already have set the ID; the primary key is only the fallback. Keys that are not
  // strings are written as text, so 42 gives "42".
  if (doc.ID.empty()) {
    auto pk = row.find(primaryKey_);
    if (pk == row.end()) {
      return lang::Fail(lang::Errorf("primary key field %q not found in Milvus document for ID generation", primaryKey_));
    }
    doc.ID = pk->second.IsString() ? pk->second.AsString() : lang::Sprint(pk->second);
  }
  // The prefix keeps equal keys of different datasources apart: key 42 in datasource ds1 becomes
  // "ds1-42". It is added before hashing so that the digest depends on the datasource too. With
  // mapping disabled the ID stays as it is.
  if (cfg_.FieldMapping.Enabled) {
    doc.ID = lang::Sprintf("%s-%s", datasource_.ID, doc.ID);
    if (cfg_.FieldMapping.IDHashable()) doc.ID = util::cert::MD5digest(doc.ID);
  }
  return doc;
}

lang::Result<common::CursorWatermark> scanner::extractCursor(const Row& row) const {
  const std::string& P = cfg_.Incremental.Property;
  const std::string& T = cfg_.Incremental.TieBreaker;
  auto property = row.find(P);
  if (property == row.end()) return lang::Fail(lang::Errorf("incremental property field %q not found in document", P));
  // Stays null when no tie-breaker is configured, and buildIncrementalFilter then leaves out the
  // tie-breaker clause.
  lang::Value tie;
  if (!T.empty()) {
    auto found = row.find(T);
    if (found == row.end()) return lang::Fail(lang::Errorf("tie-breaker field %q not found in document", T));
    tie = found->second;
  }
  return state_.Serializer.FromValue(property->second, tie);
}

// ---- the processor ------------------------------------------------------------

lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  const lang::Context& run = ctx->CancelContext();
  // Checked first so that a run already cancelled neither parses settings nor opens a connection.
  if (run.Done()) {
    LOG_WARNF("[%s] context cancelled before scan for datasource [%s]: %v", kName, datasource.Name, run.Err());
    return lang::Errorf("context cancelled: %w", run.Err());
  }
  Config cfg;
  if (lang::error err = ParseConnectorConfigure(&connector, &datasource, &cfg)) {
    LOG_ERRORF("[%s] failed to parse configuration for datasource [%s]: %v", kName, datasource.Name, err);
    return err;
  }
  if (lang::error err = cfg.Validate()) {
    LOG_ERRORF("[%s] invalid configuration for datasource [%s]: %v", kName, datasource.Name, err);
    return err;
  }
  LOG_INFOF("[%s] starting Milvus connector for datasource [%s]: %s", kName, datasource.Name, cfg.String());
  // Must be built before cfg is moved into the scanner below, since the serializer is chosen by
  // the configured property type. Both IDs go into the state, which ties the cursor to this
  // connector and datasource.
  common::CursorStateManager state{connector.ID, datasource.ID,
                                   common::NewCursorSerializer(cfg.Incremental.GetPropertyType()),
                                   common::NewSyncStateStore()};
  scanner s(
      std::move(cfg), datasource, std::move(state),
      [&](core::Document doc) -> lang::error {
        // Reports success in every case, so in runs started here the collect error count of
        // processDocuments stays at zero. The captured references are sound because Scan finishes
        // before Fetch returns.
        Collect(ctx, connector, datasource, std::move(doc));
        return nullptr;
      },
      factory_);
  if (lang::error err = s.Scan(run)) {
    LOG_ERRORF("[%s] scan failed for datasource [%s]: %v", kName, datasource.Name, err);
    return err;
  }
  LOG_INFOF("[%s] Milvus connector completed successfully for datasource [%s]", kName, datasource.Name);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  plugin->Init(cfg, plugin.get());
  return plugin;
}

// Links kName to New, through which the pipeline makes an instance from its own configuration.
void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::milvus
