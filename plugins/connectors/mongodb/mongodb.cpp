// MongoDB values in documents (normalizeBSONValue):
//   null, undefined -> null;  ObjectId -> 24 lower-case hex characters;
//   date -> time;  timestamp -> time of its seconds;  Decimal128 -> decimal text;
//   binary -> bytes;  regular expression -> its pattern;  code, symbol -> text;
//   embedded document -> map;  array -> list;  numbers, strings, booleans as they are.
#include "plugins/connectors/mongodb/mongodb.h"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "core/connector_document.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/cert/crypto.h"
#include "plugins/connectors/common/outbound_addresses.h"
#include "plugins/connectors/common/transformer.h"
#include "plugins/connectors/errors.h"
#include "plugins/connectors/mongodb/scanner.h"

namespace plugins::connectors::mongodb {

namespace global = framework::core::global;
namespace util = framework::core::util;

namespace {

// Raw type names kept beside a stored cursor value, so that the saved state records which BSON
// type the normalised value came from.
constexpr std::string_view kRawObjectID = "ObjectId";
constexpr std::string_view kRawDateTime = "DateTime";
// Bounds of the driver's blocking calls when the connection string sets none.
constexpr int32_t kServerSelectionTimeoutMS = 10000;
constexpr int32_t kSocketTimeoutMS = 60000;

// The driver's library initialises itself when it is loaded and keeps its
// statistics in a shared-memory file per process, /dev/shm/mongoc-<pid>,
// that it never removes; a later process with the same pid then warns on
// stderr. The program's own initialisers run after the library's, so the
// file's name is removed here at once: the library keeps its mapping and
// nothing is left behind.
[[gnu::constructor]] void RemoveDriverSharedMemoryName() {
  const std::string path = "/dev/shm/mongoc-" + std::to_string(::getpid());
  ::unlink(path.c_str());
}

// Runs on every connect; the once flag lets the first caller initialise the driver while callers
// on other threads wait until that is done.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

lang::error DriverError(const bson_error_t& e) { return lang::NewError(e.message); }

// The driver's text with every occurrence of the passwords replaced.
lang::error MaskedDriverError(const bson_error_t& e, std::initializer_list<std::string_view> passwords) {
  std::string text = e.message;
  for (std::string_view password : passwords) {
    // An empty password must be skipped: find would match it at every position, and as each
    // insertion lengthens the text by three the loop below would not end.
    if (password.empty()) continue;
    // The search resumes three characters on, the length of "***", so a replacement is not
    // searched again; a password of "*" would otherwise match its own mask forever.
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
  }
  return lang::NewError(std::move(text));
}

lang::Time TimeOfMillis(int64_t ms) { return lang::Time(std::chrono::milliseconds(ms)); }

// The inverse of TimeOfMillis. Parts finer than a millisecond are cut off, as BSON dates cannot
// hold them; a time that came from a BSON date returns unchanged.
int64_t MillisOf(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string OIDText(const bson_oid_t* oid) {
  // An ObjectId has 12 bytes, so 24 hex digits and the terminating zero.
  char hex[25];
  bson_oid_to_string(oid, hex);
  return std::string(hex, 24);
}

bool IsHexOID(const std::string& s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string IterText(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  // Built from pointer and length, so a zero byte inside the text does not cut it short.
  return s != nullptr ? std::string(s, len) : std::string();
}

}  // namespace

BsonPtr NewBson() { return BsonPtr(bson_new()); }

std::string BsonJSON(const bson_t* doc) {
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(doc, &len);
  // A document that cannot be rendered shows as "{}"; this text goes to debug log lines only,
  // where a failure need not stop the scan.
  if (json == nullptr) return "{}";
  std::string out(json, len);
  bson_free(json);
  return out;
}

// The iterator must already stand on an element. Embedded documents and arrays are handled by
// recursion on a child iterator, so the stack depth follows the nesting of the document. If a
// document repeats a key, the later value replaces the earlier one.
lang::Value normalizeBSONValue(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: return lang::Value::Float64(bson_iter_double(it));
    case BSON_TYPE_UTF8: return lang::Value(IterText(it));
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      bson_iter_t child;
      // A container that cannot be entered becomes an empty one of the same kind, not null, so the
      // field keeps its shape.
      if (!bson_iter_recurse(it, &child)) return array ? lang::Value(lang::List{}) : lang::Value(lang::Map{});
      if (array) {
        // Array elements are stored under the keys "0", "1" and so on; only their order is carried
        // over.
        lang::List items;
        while (bson_iter_next(&child)) items.push_back(normalizeBSONValue(&child));
        return lang::Value(std::move(items));
      }
      lang::Map fields;
      while (bson_iter_next(&child)) fields[bson_iter_key(&child)] = normalizeBSONValue(&child);
      return lang::Value(std::move(fields));
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      return lang::Value::Bytes(std::string(reinterpret_cast<const char*>(data), len));
    }
    case BSON_TYPE_OID: return lang::Value(OIDText(bson_iter_oid(it)));
    case BSON_TYPE_BOOL: return lang::Value(bson_iter_bool(it));
    case BSON_TYPE_DATE_TIME: return lang::Value(TimeOfMillis(bson_iter_date_time(it)));
    case BSON_TYPE_REGEX: {
      // The null argument leaves out the options, so /ab/i and /ab/ both become "ab".
      const char* pattern = bson_iter_regex(it, nullptr);
      return lang::Value(std::string(pattern != nullptr ? pattern : ""));
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* code = bson_iter_code(it, &len);
      return lang::Value(std::string(code != nullptr ? code : "", len));
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scopeLen = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scopeLen, &scope);
      // Only the code text is kept; the scope document is dropped.
      return lang::Value(std::string(code != nullptr ? code : "", len));
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* symbol = bson_iter_symbol(it, &len);
      return lang::Value(std::string(symbol != nullptr ? symbol : "", len));
    }
    case BSON_TYPE_INT32: return lang::Value::Int32(bson_iter_int32(it));
    case BSON_TYPE_INT64: return lang::Value::Int64(bson_iter_int64(it));
    case BSON_TYPE_TIMESTAMP: {
      uint32_t seconds = 0, increment = 0;
      bson_iter_timestamp(it, &seconds, &increment);
      // The increment, which orders events within one second, is dropped, so two timestamps of the
      // same second become equal times.
      return lang::Value(lang::Time(std::chrono::seconds(seconds)));
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      // Kept as text because a double would round: Decimal128 holds up to 34 significant digits, a
      // double about 17.
      bson_decimal128_to_string(&dec, text);
      return lang::Value(std::string(text));
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &collection, &oid);
      // The collection name the pointer carries is dropped and only its ObjectId is kept, in the
      // same hex form as a plain ObjectId.
      return lang::Value(oid != nullptr ? OIDText(oid) : std::string());
    }
    case BSON_TYPE_MINKEY: return lang::Value("MinKey");
    case BSON_TYPE_MAXKEY: return lang::Value("MaxKey");
    default: return lang::Value();  // null, undefined, end of document
  }
}

lang::Map normalizeBSONDocument(const bson_t* doc) {
  lang::Map fields;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return fields;
  while (bson_iter_next(&it)) fields[bson_iter_key(&it)] = normalizeBSONValue(&it);
  return fields;
}

// Turns a field into both forms a cursor needs: the stored one, which is saved between runs, and
// the live value, which goes into the next filter. ObjectIds and dates are handled first, without
// the configured property type, and carry their raw type name; everything else goes through the
// plain normalisation under that type.
lang::Result<common::NormalizedCursorValue> normalizeBSONForCursor(const bson_iter_t* it,
                                                                   std::string_view propertyType) {
  if (BSON_ITER_HOLDS_OID(it)) {
    std::string hex = OIDText(bson_iter_oid(it));
    // Lower-case hex of fixed width sorts as text in the same order as the ObjectId's bytes, so
    // the text form keeps the order the server sorts by.
    return common::NormalizedCursorValue{
        common::StoredCursorValue{std::string(common::kCursorTypeString), hex, std::string(kRawObjectID)},
        lang::Value(hex)};
  }
  if (BSON_ITER_HOLDS_DATE_TIME(it)) {
    auto normalised = common::NormalizeCursorValue(lang::Value(TimeOfMillis(bson_iter_date_time(it))), "");
    if (!normalised) return normalised;
    // Set on the stored form only; the live value is already a time and is sent back as a BSON
    // date.
    normalised->Stored.RawType = std::string(kRawDateTime);
    return normalised;
  }
  return common::NormalizeCursorValue(normalizeBSONValue(it), propertyType);
}

// Appends a cursor value to a filter under the given key, choosing the BSON type from the kind of
// the value. The order of the tests matters, since an ObjectId arrives here as a string.
void convertToBSONValueWithType(bson_t* doc, const char* key, const lang::Value& value, std::string_view rawType) {
  // Both raw types name what the plain rules below already give a time and a
  // 24-character hexadecimal text; a raw type whose value came back in another
  // kind (a date read under property_type "string") keeps that kind.
  (void)rawType;
  if (value.kind() == lang::Kind::Time) {
    BSON_APPEND_DATE_TIME(doc, key, MillisOf(value.AsTime()));
    return;
  }
  // Must come before the general string branch. MongoDB's $gt matches only values of a comparable
  // type, so an ObjectId cursor sent as text would find no ObjectId fields.
  if (value.IsString() && IsHexOID(value.AsString())) {
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, value.AsString().c_str());
    BSON_APPEND_OID(doc, key, &oid);
    return;
  }
  if (value.IsString() || value.IsBytes()) {
    const std::string& s = value.AsString();
    bson_append_utf8(doc, key, -1, s.data(), static_cast<int>(s.size()));
  } else if (value.IsBool()) {
    BSON_APPEND_BOOL(doc, key, value.AsBool());
  } else if (value.IsSignedInt()) {
    // One width is enough for signed integers: MongoDB compares numbers by value across its
    // numeric types, so an int64 bound also works on int32 or double fields.
    BSON_APPEND_INT64(doc, key, value.AsInt());
  } else if (value.IsUnsignedInt()) {
    // BSON has no unsigned integers; beyond int64 only a double is near.
    const uint64_t u = value.AsUint();
    // 9223372036854775807 still goes out as an int64; 9223372036854775808 is the first value sent
    // as a double.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      BSON_APPEND_INT64(doc, key, static_cast<int64_t>(u));
    } else {
      BSON_APPEND_DOUBLE(doc, key, static_cast<double>(u));
    }
  } else if (value.IsFloat()) {
    BSON_APPEND_DOUBLE(doc, key, value.AsFloat());
  } else if (value.IsNull()) {
    BSON_APPEND_NULL(doc, key);
  } else {
    // Kinds without a rule above, such as lists and maps, are sent as their printed text.
    const std::string s = lang::Sprint(value);
    bson_append_utf8(doc, key, -1, s.data(), static_cast<int>(s.size()));
  }
}

// ---- scanner ------------------------------------------------------------------

scanner::~scanner() { disconnect(); }

// Fills sort_ with field and direction pairs, in order of weight. Scan calls it before the first
// page is read, as sortDocument and so each page query depend on it. It starts by clearing the
// list, so that a repeated scan does not add the same fields twice.
lang::error scanner::buildSort() {
  sort_.clear();
  if (cfg_.IsIncrementalEnabled()) {
    if (!cfg_.Sort.empty()) {
      LOG_WARNF("[mongodb] [%s] the configured sort is used by full scans only; incremental scans sort by %s, %s",
                datasource_.Name, cfg_.Incremental.Property, cfg_.Incremental.TieBreaker);
    }
    // Property first, tie-breaker second, both ascending: the very order buildIncrementalFilter
    // assumes when it asks for what comes after the cursor. Changing one without the other would
    // make pages skip or repeat documents.
    sort_.emplace_back(cfg_.Incremental.Property, 1);
    if (!cfg_.Incremental.TieBreaker.empty()) sort_.emplace_back(cfg_.Incremental.TieBreaker, 1);
    return nullptr;
  }
  if (cfg_.Sort.empty()) return nullptr;
  bson_error_t error;
  BsonPtr spec(bson_new_from_json(reinterpret_cast<const uint8_t*>(cfg_.Sort.data()),
                                  static_cast<ssize_t>(cfg_.Sort.size()), &error));
  if (!spec) return lang::Errorf("invalid sort JSON: %w", DriverError(error));
  bson_iter_t it;
  bson_iter_init(&it, spec.get());
  // Read in the order written, because the first sort key outweighs the second: {"a": 1, "b": -1}
  // orders by a, and by b only where a is equal.
  while (bson_iter_next(&it)) {
    int64_t direction = 0;
    if (BSON_ITER_HOLDS_INT32(&it)) {
      direction = bson_iter_int32(&it);
    } else if (BSON_ITER_HOLDS_INT64(&it)) {
      direction = bson_iter_int64(&it);
    } else {
      // Only whole numbers pass; a text such as "asc", a fraction or a nested document ends the
      // scan before a page is read.
      return lang::Errorf("invalid sort JSON: %w",
                          lang::Errorf("the direction of %q is not an integer", bson_iter_key(&it)));
    }
    // Just the sign counts: -5 becomes -1, while 0 and 7 become 1.
    sort_.emplace_back(bson_iter_key(&it), direction < 0 ? -1 : 1);
  }
  return nullptr;
}

BsonPtr scanner::sortDocument() const {
  BsonPtr doc = NewBson();
  for (const auto& [field, direction] : sort_) BSON_APPEND_INT32(doc.get(), field.c_str(), direction);
  return doc;
}

// Selects what sorts after the cursor. With updated_at at 10 and _id at 7 it gives {"$or":
// [{"updated_at": {"$gt": 10}}, {"updated_at": 10, "_id": {"$gt": 7}}]}: (10, 8) matches the
// second branch, (11, 1) the first, and (10, 7), the last document read, neither. The tie-breaker
// lets a page end in the middle of a run of equal property values.
BsonPtr scanner::buildIncrementalFilter(const common::CursorWatermark& cursor) const {
  const std::string& P = cfg_.Incremental.Property;
  const std::string& T = cfg_.Incremental.TieBreaker;
  const std::string propertyRaw = cursor.Stored ? cursor.Stored->Property.RawType : "";
  BsonPtr filter = NewBson();
  // Writes {field: {"$gt": v}} into an open document. The inner document is built in place in its
  // parent, so it must be ended before the parent is appended to again.
  auto appendGreater = [&](bson_t* into, const std::string& field, const lang::Value& v, std::string_view raw) {
    bson_t cond;
    bson_append_document_begin(into, field.c_str(), -1, &cond);
    convertToBSONValueWithType(&cond, "$gt", v, raw);
    bson_append_document_end(into, &cond);
  };
  // The cursor has no tie when no tie-breaker is configured or the last document held null there;
  // the filter then compares the property alone.
  if (!cursor.Tie.IsNull() && !T.empty()) {
    const std::string tieRaw = cursor.Stored && cursor.Stored->Tie ? cursor.Stored->Tie->RawType : "";
    bson_t any, first, second;
    bson_append_array_begin(filter.get(), "$or", -1, &any);
    // BSON arrays are documents keyed by position, hence the literal keys "0" and "1" for the two
    // branches.
    bson_append_document_begin(&any, "0", -1, &first);
    appendGreater(&first, P, cursor.Property, propertyRaw);
    bson_append_document_end(&any, &first);
    bson_append_document_begin(&any, "1", -1, &second);
    convertToBSONValueWithType(&second, P.c_str(), cursor.Property, propertyRaw);
    appendGreater(&second, T, cursor.Tie, tieRaw);
    bson_append_document_end(&any, &second);
    bson_append_array_end(filter.get(), &any);
  } else {
    appendGreater(filter.get(), P, cursor.Property, propertyRaw);
  }
  return filter;
}

// Joins the configured query with the cursor condition. Full scans, and incremental ones that have
// no cursor yet, get the configured query alone; an empty one matches the whole collection.
lang::Result<BsonPtr> scanner::buildQuery(const common::CursorWatermark* cursor) const {
  BsonPtr configured = NewBson();
  if (!cfg_.Query.empty()) {
    bson_error_t error;
    configured.reset(bson_new_from_json(reinterpret_cast<const uint8_t*>(cfg_.Query.data()),
                                        static_cast<ssize_t>(cfg_.Query.size()), &error));
    if (!configured) return lang::Fail(lang::Errorf("invalid query JSON: %w", DriverError(error)));
  }
  if (cursor == nullptr || !cfg_.IsIncrementalEnabled()) return configured;
  BsonPtr incremental = buildIncrementalFilter(*cursor);
  // An empty configured query restricts nothing, so the cursor condition can stand alone without
  // an "$and" around it.
  if (bson_count_keys(configured.get()) == 0) return incremental;
  BsonPtr joined = NewBson();
  bson_t all;
  // Joined by "$and" and not merged key by key, since the configured query may itself hold an
  // "$or" or a condition on the cursor property, which would then appear twice in one document.
  bson_append_array_begin(joined.get(), "$and", -1, &all);
  // Appending copies the bytes, so both parts may be freed on return while the joined filter lives
  // on.
  BSON_APPEND_DOCUMENT(&all, "0", configured.get());
  BSON_APPEND_DOCUMENT(&all, "1", incremental.get());
  bson_append_array_end(joined.get(), &all);
  return joined;
}

// Reads the position of one document from its raw BSON and not from the mapped document, where the
// fields may have been renamed. A missing field is an error, which processDocuments logs before it
// goes on.
lang::Result<common::CursorWatermark> scanner::extractCursor(const bson_t* raw) const {
  const std::string& P = cfg_.Incremental.Property;
  const std::string& T = cfg_.Incremental.TieBreaker;
  bson_iter_t pit;
  if (!bson_iter_init_find(&pit, raw, P.c_str())) {
    return lang::Fail(lang::Errorf("field %s not found in document", P));
  }
  std::optional<bson_iter_t> tit;
  if (!T.empty()) {
    bson_iter_t found;
    if (!bson_iter_init_find(&found, raw, T.c_str())) {
      return lang::Fail(lang::Errorf("tie-breaker field %s not found in document", T));
    }
    // The iterator points into raw and copies nothing, so it is valid only as long as that
    // document is.
    tit = found;
  }
  // createCursorSnapshot: the property under the configured type, the tie by its own kind.
  auto property = normalizeBSONForCursor(&pit, state_.Serializer.PropertyType);
  if (!property) return lang::Fail(property.error());
  common::CursorWatermark cursor;
  cursor.Stored = common::StoredCursor{property->Stored, std::nullopt};
  cursor.Property = property->Value;
  // A tie-breaker that is present but null or undefined is no error: the cursor is returned
  // without a tie, and the next filter uses the property alone.
  if (tit && !BSON_ITER_HOLDS_NULL(&*tit) && !BSON_ITER_HOLDS_UNDEFINED(&*tit)) {
    auto tie = normalizeBSONForCursor(&*tit, "");
    if (!tie) return lang::Fail(tie.error());
    cursor.Stored->Tie = tie->Stored;
    cursor.Tie = tie->Value;
  }
  return cursor;
}

// Normalises the BSON fields, then either runs the field mapping over them or copies them into the
// payload under their own names. The ID is adjusted last, because the mapping may set it.
core::Document scanner::bsonToDocument(const bson_t* raw) const {
  lang::Map fields = normalizeBSONDocument(raw);
  core::Document doc = core::NewConnectorDocument(datasource_);
  // Both the switch and a mapping are needed; the pointer refers into cfg_ and is not owned here.
  const common::Mapping* mapping =
      cfg_.FieldMapping.Enabled && cfg_.FieldMapping.Mapping ? &*cfg_.FieldMapping.Mapping : nullptr;
  if (mapping != nullptr) {
    common::Transformer t;
    t.SourceRecord = std::move(fields);
    t.Transform(&doc, *mapping);
  } else {
    for (auto& [name, value] : fields) doc.Payload[name] = std::move(value);
  }
  if (cfg_.FieldMapping.Enabled && !doc.ID.empty()) {
    // The prefix keeps equal ids from two datasources apart: id "7" of datasource "d1" becomes
    // "d1-7". Hashing comes afterwards, so the digest covers the prefix too.
    doc.ID = lang::Sprintf("%s-%s", datasource_.ID, doc.ID);
    if (cfg_.FieldMapping.IDHashable()) doc.ID = util::cert::MD5digest(doc.ID);
  }
  return doc;
}

// Opens the client, proves the server answers and only then takes the collection handle that
// executePage reads from. On failure no client is left open.
lang::error scanner::connect(const lang::Context& ctx) {
  (void)ctx;
  InitDriver();
  const std::string uriText = cfg_.ConnectionURI.Get();
  bson_error_t error;
  LOG_DEBUGF("[mongodb] [%s] connecting to %s", datasource_.Name, MaskConnectionURI(uriText));
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uriText.c_str(), &error);
  // The driver may quote what it could not read or reach; the password, as
  // written and as decoded, must not go with it.
  const std::string written = ConnectionURIPassword(uriText);
  // Without a parsed URI there is no decoded password to ask for, so only the written form can be
  // masked here.
  if (uri == nullptr) return lang::Errorf("failed to connect to MongoDB: %w", MaskedDriverError(error, {written}));
  const char* decoded = mongoc_uri_get_password(uri);
  // Copied because the driver's pointer refers into the URI object, which is destroyed before the
  // later error texts are masked.
  const std::string password = decoded != nullptr ? decoded : "";
  // Applied only where the connection string is silent, so a timeout set by the user wins over the
  // built-in one.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMS);
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kSocketTimeoutMS);
  }
  client_ = mongoc_client_new_from_uri_with_error(uri, &error);
  // The client works from its own copy of the URI, so this one can go at once, whether or not the
  // client was created.
  mongoc_uri_destroy(uri);
  if (client_ == nullptr) {
    return lang::Errorf("failed to connect to MongoDB: %w", MaskedDriverError(error, {written, password}));
  }
  mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
  // Creating a client contacts no server; the ping forces a connection, so that a wrong host or
  // login fails here and not in the first page query.
  BsonPtr ping = NewBson();
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client_, "admin", ping.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure as well, so it is destroyed on both paths.
  bson_destroy(&reply);
  if (!ok) {
    // Scan sets up its own cleanup only after connect has succeeded, so the client is released
    // here.
    disconnect();
    return lang::Errorf("failed to ping MongoDB: %w", MaskedDriverError(error, {written, password}));
  }
  collection_ = mongoc_client_get_collection(client_, cfg_.Database.c_str(), cfg_.Collection.c_str());
  LOG_INFOF("[mongodb] [%s] connected to MongoDB: %s/%s", datasource_.Name, cfg_.Database, cfg_.Collection);
  return nullptr;
}

void scanner::disconnect() {
  // The collection handle refers to its client and must go first. Both pointers are cleared, so
  // the later call from the destructor finds nothing to free.
  if (collection_ != nullptr) mongoc_collection_destroy(collection_);
  collection_ = nullptr;
  if (client_ != nullptr) mongoc_client_destroy(client_);
  client_ = nullptr;
}

// Runs one whole scan: connect, settle the sort order, load the saved cursor if incremental, then
// read page by page.
lang::error scanner::Scan(const lang::Context& ctx) {
  if (lang::error err = connect(ctx)) return err;
  // Closes the connection on every return below, including the early error returns.
  struct Disconnect {
    scanner* s;
    ~Disconnect() { s->disconnect(); }
  } disconnectOnReturn{this};
  if (lang::error err = buildSort()) return lang::Errorf("failed to build sort order: %w", err);

  std::optional<common::CursorWatermark> cursor;
  if (cfg_.IsIncrementalEnabled()) {
    auto loaded = state_.LoadWithFallback(ctx, cfg_.Incremental);
    if (!loaded) {
      LOG_ERRORF("[mongodb] failed to load cursor for datasource [%s]: %v", datasource_.Name, loaded.error());
      // A cursor that cannot be loaded ends the scan; going on without it would read the whole
      // collection again.
      return lang::Errorf("failed to load cursor: %w", loaded.error());
    }
    cursor = std::move(*loaded);
  }
  if (cursor) {
    LOG_INFOF("[mongodb] [%s] resuming from cursor: property=%v, tie=%v", datasource_.Name, cursor->Property,
              cursor->Tie);
  } else {
    LOG_INFOF("[mongodb] [%s] no cursor found, starting full scan", datasource_.Name);
  }
  // An incremental scan without a saved cursor starts from the beginning, in cursor order, and
  // builds its first cursor from the first page.
  return executePaginatedScan(ctx, std::move(cursor));
}

// Reads at most limit documents and returns copies that the caller owns. The result is either the
// complete page or an error, not a part of a page.
lang::Result<std::vector<BsonPtr>> scanner::executePage(const bson_t* filter, uint64_t skip, uint64_t limit) const {
  BsonPtr opts = NewBson();
  BsonPtr sort = sortDocument();
  if (!sort_.empty()) BSON_APPEND_DOCUMENT(opts.get(), "sort", sort.get());
  if (skip > 0) BSON_APPEND_INT64(opts.get(), "skip", static_cast<int64_t>(skip));
  BSON_APPEND_INT64(opts.get(), "limit", static_cast<int64_t>(limit));
  mongoc_cursor_t* found = mongoc_collection_find_with_opts(collection_, filter, opts.get(), nullptr);
  std::vector<BsonPtr> docs;
  // The driver owns this document and reuses it on the next step, so each one is copied before the
  // loop moves on.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(found, &doc)) docs.emplace_back(bson_copy(doc));
  bson_error_t error;
  // The loop ends in the same way at the end of the data and on a failure; only this check tells
  // them apart. Without it a broken read would look like a short last page and end the scan as
  // complete.
  const bool failed = mongoc_cursor_error(found, &error);
  mongoc_cursor_destroy(found);
  if (failed) return lang::Fail(DriverError(error));
  return docs;
}

// Pages in one of two ways. A full scan keeps one filter and raises skip; an incremental scan
// keeps skip at 0 and moves the filter past the last document read. Both stop at the first page
// that is empty or not full.
lang::error scanner::executePaginatedScan(const lang::Context& ctx, std::optional<common::CursorWatermark> cursor) {
  const uint64_t pageSize = cfg_.GetPageSize();
  const bool incremental = cfg_.IsIncrementalEnabled();
  const char* kind = incremental ? "incremental" : "full-sync";
  const std::string& ds = datasource_.Name;
  if (lang::DebugMode()) {
    BsonPtr sort = sortDocument();
    LOG_DEBUGF("[mongodb] [%s] starting %s scan - database: %s, collection: %s, sort: %s, page_size: %d", ds, kind,
               cfg_.Database, cfg_.Collection, BsonJSON(sort.get()), pageSize);
  }
  // Built before the loop so that a malformed query fails early. Full scans use this filter for
  // every page; incremental ones replace it each time round.
  auto query = buildQuery(cursor ? &*cursor : nullptr);
  if (!query) return query.error();
  if (!incremental && lang::DebugMode()) {
    LOG_DEBUGF("[mongodb] [%s] full-sync scan filter: %s", ds, BsonJSON(query->get()));
  }

  uint64_t pages = 0, total = 0;
  for (uint64_t n = 1;; ++n) {
    // Shutdown is checked between pages, so a page already started is finished first; cancellation
    // is also checked before each document in processDocuments.
    if (global::ShuttingDown()) return lang::NewError("shutting down");
    if (ctx.Done()) return ctx.Err();
    uint64_t skip = 0;
    if (incremental) {
      // The cursor has moved since the previous page, so its condition must be built anew.
      auto rebuilt = buildQuery(cursor ? &*cursor : nullptr);
      if (!rebuilt) return rebuilt.error();
      *query = std::move(*rebuilt);
      if (lang::DebugMode()) {
        LOG_DEBUGF("[mongodb] [%s] executing incremental page %d - filter: %s, limit: %d", ds, n,
                   BsonJSON(query->get()), pageSize);
      }
    } else {
      // With 500 per page, page 1 skips 0 documents and page 3 skips 1000.
      skip = (n - 1) * pageSize;
      if (lang::DebugMode()) {
        LOG_DEBUGF("[mongodb] [%s] executing full-sync page %d - skip: %d, limit: %d", ds, n, skip, pageSize);
      }
    }
    auto page = executePage(query->get(), skip, pageSize);
    if (!page) return lang::Errorf("failed to execute page %d: %w", n, page.error());
    // Reached after full pages when the count is an exact multiple of the page size: 1000
    // documents at 500 make two full pages and then this empty one.
    if (page->empty()) {
      LOG_INFOF("[mongodb] [%s] %s scan complete - no more documents", ds, kind);
      break;
    }
    LOG_INFOF("[mongodb] [%s] processing page %d: %d documents", ds, n, page->size());
    auto processed = processDocuments(ctx, *page);
    // Leaves before the cursor is saved, so a page cut short by cancellation is read again by the
    // next incremental run.
    if (!processed) return processed.error();
    ++pages;
    total += processed->count;
    const bool full = page->size() >= pageSize;
    if (incremental) {
      // Advanced means that the page gave a cursor and that it lies strictly after the previous
      // one, or that there was none before.
      const bool advanced =
          // Ordered by the stored kinds: an ObjectId or a date keeps its own order
          // whatever property_type says.
          processed->last && (!cursor || common::CompareCursors(&*processed->last, &*cursor, "") > 0);
      if (processed->last && advanced) {
        // Saved after the page has been handed on, so a stop in between repeats documents instead
        // of skipping them. A failed save is only logged: this scan goes on from the cursor in
        // memory, and the next run resumes from the last one saved.
        if (lang::error err = state_.Save(ctx, cfg_.Incremental.Property, &*processed->last)) {
          LOG_WARNF("[mongodb] [%s] failed to save cursor state: %v", ds, err);
        }
        cursor = std::move(processed->last);
      } else if (full) {
        // The same filter would return the same page again.
        LOG_ERRORF("[mongodb] [%s] cursor stagnation detected on page %d - stopping scan", ds, n);
        // Only a full page gets here, either because no cursor could be read from it or because
        // its last one is not beyond the previous. A short page in the same state simply ends the
        // scan below.
        return lang::Errorf(
            "cursor stagnation detected after page %d: incremental scan cannot proceed without unique tie_breaker - "
            "property=%q value=%v did not advance",
            n, cfg_.Incremental.Property, cursor ? cursor->Property : lang::Value());
      }
    }
    // Fewer documents than asked for means nothing follows, which saves one more query: 1200
    // documents at 500 end with the page of 200.
    if (!full) {
      LOG_INFOF("[mongodb] [%s] %s scan complete - last page processed", ds, kind);
      break;
    }
  }
  LOG_INFOF("[mongodb] [%s] %s scan completed: %d pages, %d documents processed", ds, kind, pages, total);
  return nullptr;
}

// Hands each document of a page to the collector and, in incremental scans, remembers the cursor
// of the last document that yields one. Problems with single documents are logged and do not stop
// the page; cancellation does.
lang::Result<scanner::PageResult> scanner::processDocuments(const lang::Context& ctx,
                                                            const std::vector<BsonPtr>& page) {
  PageResult result;
  for (const BsonPtr& raw : page) {
    if (ctx.Done()) return lang::Fail(ctx.Err());
    if (collect_) {
      if (lang::error err = collect_(bsonToDocument(raw.get()))) {
        LOG_WARNF("[mongodb] [%s] failed to collect document: %v", datasource_.Name, err);
      }
    }
    if (cfg_.IsIncrementalEnabled()) {
      auto cursor = extractCursor(raw.get());
      if (cursor) {
        // Overwritten by each document in turn. As the page is sorted ascending, the final value
        // is the furthest position; if the last document yields no cursor, the one before it
        // stands.
        result.last = std::move(*cursor);
      } else {
        LOG_WARNF("[mongodb] [%s] failed to extract cursor: %v", datasource_.Name, cursor.error());
      }
    }
  }
  // Counts the documents read, including those whose collection or cursor failed.
  result.count = page.size();
  return result;
}

// ---- the processor ------------------------------------------------------------

lang::Result<std::vector<std::string>> Plugin::DirectHosts(const core::Connector& connector,
                                                           const core::DataSource& datasource) {
  Config cfg;
  if (lang::error err = ParseConnectorConfigure(&connector, &datasource, &cfg)) return lang::Fail(err);
  const std::string uri = cfg.ConnectionURI.Get();
  // The configuration is parsed but not validated here, so the URI may be missing; that gives an
  // empty list and no error.
  if (uri.empty()) return std::vector<std::string>{};
  return common::URIHosts(uri);
}

// Runs the connector once for a datasource: parse the settings, validate them, set up the cursor
// state, then scan. Each failure is logged here and returned to the caller.
lang::error Plugin::Fetch(pipeline::Context* ctx, const core::Connector& connector,
                          const core::DataSource& datasource) {
  Config cfg;
  if (lang::error err = ParseConnectorConfigure(&connector, &datasource, &cfg)) {
    LOG_ERRORF("[%s] failed to parse configuration: %v", kName, err);
    return err;
  }
  if (lang::error err = cfg.Validate()) {
    LOG_ERRORF("[%s] invalid configuration: %v", kName, err);
    return err;
  }
  LOG_INFOF("[%s] starting MongoDB connector: %s", kName, cfg.String());
  // Must come before the scanner is built, since it reads the property type from cfg, which is
  // moved into the scanner on the next step.
  common::CursorStateManager state{connector.ID, datasource.ID, common::NewCursorSerializer(cfg.GetPropertyType()),
                                   common::NewSyncStateStore()};
  // The callback captures ctx, connector and datasource by reference; that holds because the
  // scanner is local and ends before they do.
  scanner s(std::move(cfg), connector, datasource, std::move(state), [&](core::Document doc) -> lang::error {
    Collect(ctx, connector, datasource, std::move(doc));
    return nullptr;
  });
  if (lang::error err = s.Scan(ctx->CancelContext())) {
    LOG_ERRORF("[%s] scan failed: %v", kName, err);
    return err;
  }
  LOG_INFOF("[%s] MongoDB connector completed successfully", kName);
  return nullptr;
}

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg) {
  auto plugin = std::make_shared<Plugin>();
  // Each call makes a separate plugin. Init receives its plain address, which adds no ownership,
  // so the returned pointer decides its lifetime.
  plugin->Init(cfg, plugin.get());
  return plugin;
}

void Register() { pipeline::RegisterProcessorPlugin(kName, New); }

}  // namespace plugins::connectors::mongodb
