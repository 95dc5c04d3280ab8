/*
 * Talks to a Milvus server over its v2 REST API. Requests are JSON POSTs sent through call, which
 * adds the credentials, limits the answer's size and turns transport, HTTP and server errors into
 * failures. DescribeCollection remembers the schema it read, and Query uses it to give values the
 * kinds their fields declare, so a collection should be described before it is queried.
 * LoadCollection starts a load and then polls the describe endpoint until the collection is
 * reported as loaded.
 */
#include <algorithm>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/modules/security/oauth_client.h"
#include "plugins/connectors/milvus/client.h"

namespace plugins::connectors::milvus {

namespace httpclient = framework::core::api::httpclient;

namespace {

// Compared with the load field of a describe answer; another text, or none, counts as progress 0.
constexpr std::string_view kLoaded = "LoadStateLoaded";
constexpr std::string_view kLoading = "LoadStateLoading";
// How often a load is checked, and how long it may take in all.
constexpr lang::Duration kLoadPollInterval = lang::Duration::Milliseconds(200);
// At one check every 200 milliseconds this allows about 1500 checks. The time starts once the load
// request has been answered.
constexpr lang::Duration kLoadTimeout = lang::Duration::Seconds(300);
// A page of 10000 entities with wide vectors stays well below this.
constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

bool IsIntegerType(std::string_view t) { return t == "Int8" || t == "Int16" || t == "Int32" || t == "Int64"; }
bool IsFloatType(std::string_view t) { return t == "Float" || t == "Double"; }

// A decoded JSON number in the kind its field declares; numbers inside
// lists and objects (JSON fields, arrays, vectors) by their own digits.
lang::Value Typed(const lang::Value& v, std::string_view dataType) {
  if (v.kind() == lang::Kind::Number) {
    int64_t i = 0;
    // A number that does not fit falls through to the rules below instead of failing the row.
    if (IsIntegerType(dataType) && v.NumberToInt64(i)) return lang::Value::Int64(i);
    // A whole number in a Double field still becomes a float: 2 gives Float64(2), so the field
    // keeps one kind from row to row.
    if (IsFloatType(dataType) || IsVectorType(dataType)) return lang::Value::Float64(v.AsFloat());
    const std::string_view digits = v.NumberText();
    // Without a declared type the spelling decides: 3 becomes an int64, while 3.0 and 1e3 become
    // floats. An integer too large for int64 ends as a float too.
    if (digits.find_first_of(".eE") == std::string_view::npos && v.NumberToInt64(i)) return lang::Value::Int64(i);
    return lang::Value::Float64(v.AsFloat());
  }
  // Int64 values may be sent as texts by servers that guard 53-bit readers.
  if (v.IsString() && IsIntegerType(dataType)) {
    // The text takes the same path as a bare number, so "42" becomes Int64(42). A text that is no
    // such number is returned unchanged.
    auto parsed = lang::json::Parse(v.AsString());
    int64_t i = 0;
    if (parsed && parsed->kind() == lang::Kind::Number && parsed->NumberToInt64(i)) return lang::Value::Int64(i);
    return v;
  }
  if (v.IsList()) {
    lang::List items;
    // Elements of a vector inherit its type and become floats even when written as 1; those of
    // other lists go by their spelling.
    for (const lang::Value& item : v.AsList()) items.push_back(Typed(item, IsVectorType(dataType) ? dataType : ""));
    return lang::Value(std::move(items));
  }
  if (v.IsMapLike()) {
    lang::Map fields;
    for (const auto& [k, item] : v.AsMap()) fields[k] = Typed(item, "");
    return lang::Value(std::move(fields));
  }
  return v;
}

// Accepts a host with an optional port, with or without http or https in front. Trailing slashes
// are tolerated, but a path, a query or user info is refused, since call appends its API path to
// this text.
lang::error CheckAddress(const std::string& address) {
  std::string_view rest = address;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.find("://") != std::string_view::npos) {
    return lang::Errorf("unsupported scheme in address %q", address);
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return lang::Errorf("address %q names no host", address);
  for (unsigned char c : rest) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return lang::Errorf("address %q is not a host with an optional port", address);
    }
  }
  return nullptr;
}

// Drops trailing slashes because the paths in call begin with one. An address without a scheme
// gets http.
std::string BaseURL(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  if (address.find("://") == std::string::npos) address = "http://" + address;
  return address;
}

class RESTClient final : public Client {
 public:
  explicit RESTClient(ClientConfig cfg)
      : cfg_(std::move(cfg)), base_(BaseURL(cfg_.Address)), http_(httpclient::GetHttpClient("milvus")) {}

  lang::Result<CollectionSchema> DescribeCollection(const lang::Context& ctx, const std::string& name) override {
    auto data = call(ctx, "/v2/vectordb/collections/describe", Body(name));
    if (!data) return lang::Fail(data.error());
    CollectionSchema schema;
    schema.Name = name;
    if (!data->IsMapLike()) return lang::Fail(lang::NewError("describe answered no collection"));
    const lang::Map& m = data->AsMap();
    if (auto it = m.find("fields"); it != m.end() && it->second.IsList()) {
      for (const lang::Value& f : it->second.AsList()) {
        if (!f.IsMapLike()) continue;
        const lang::Map& fm = f.AsMap();
        FieldSchema field;
        field.Name = Text(fm, "name");
        field.DataType = Text(fm, "type");
        field.PrimaryKey = Flag(fm, "primaryKey");
        field.AutoID = Flag(fm, "autoId");
        schema.Fields.push_back(std::move(field));
      }
    }
    // Replaces an earlier schema of the same name, so Query types values by the latest describe.
    schemas_[name] = schema;
    return schema;
  }

  lang::Result<int64_t> GetLoadingProgress(const lang::Context& ctx, const std::string& name) override {
    auto data = call(ctx, "/v2/vectordb/collections/describe", Body(name));
    if (!data) return lang::Fail(data.error());
    // The answer is read for a state, not a percentage: 50 just means unfinished, and
    // LoadCollection waits for 100.
    const std::string state = data->IsMapLike() ? Text(data->AsMap(), "load") : "";
    if (state == kLoaded) return int64_t{100};
    if (state == kLoading) return int64_t{50};
    return int64_t{0};
  }

  lang::error LoadCollection(const lang::Context& ctx, const std::string& name) override {
    if (auto res = call(ctx, "/v2/vectordb/collections/load", Body(name)); !res) return res.error();
    // Derived from ctx, so the wait also ends at the caller's own cancellation or deadline.
    auto [waitCtx, cancel] = lang::WithTimeout(ctx, kLoadTimeout);
    for (;;) {
      auto progress = GetLoadingProgress(waitCtx, name);
      if (!progress) {
        cancel();
        return progress.error();
      }
      if (*progress >= 100) break;
      // True means that the context ended during the wait; its error tells a cancellation from a
      // timeout.
      if (waitCtx.WaitFor(kLoadPollInterval)) {
        lang::error err = waitCtx.Err();
        cancel();
        return err;
      }
    }
    cancel();
    return nullptr;
  }

  lang::error ReleaseCollection(const lang::Context& ctx, const std::string& name) override {
    auto res = call(ctx, "/v2/vectordb/collections/release", Body(name));
    return res ? nullptr : res.error();
  }

  lang::Result<std::vector<Row>> Query(const lang::Context& ctx, const std::string& collection,
                                       const std::string& expr, const std::vector<std::string>& outputFields,
                                       const QueryOptions& opts) override {
    lang::Map body = Body(collection);
    body["filter"] = lang::Value(expr);
    lang::List fields;
    for (const std::string& f : outputFields) fields.emplace_back(f);
    body["outputFields"] = lang::Value(std::move(fields));
    body["limit"] = lang::Value::Int64(static_cast<int64_t>(opts.Limit));
    body["offset"] = lang::Value::Int64(static_cast<int64_t>(opts.Offset));
    if (!opts.ConsistencyLevel.empty()) body["consistencyLevel"] = lang::Value(opts.ConsistencyLevel);
    auto data = call(ctx, "/v2/vectordb/entities/query", std::move(body));
    if (!data) return lang::Fail(data.error());
    std::vector<Row> rows;
    // Covers an answer without data, which call returns as null: an empty page, not an error.
    if (data->IsNull()) return rows;
    if (!data->IsList()) return lang::Fail(lang::NewError("query answered no list of entities"));
    // Points into schemas_, which does not change during the loop. With no schema, or a field it
    // does not list, a number's spelling decides its kind.
    const CollectionSchema* schema = nullptr;
    if (auto it = schemas_.find(collection); it != schemas_.end()) schema = &it->second;
    for (const lang::Value& entity : data->AsList()) {
      // One malformed entity fails the whole page, so the caller does not get a page with a row
      // silently left out.
      if (!entity.IsMapLike()) return lang::Fail(lang::NewError("query answered an entity that is no object"));
      Row row;
      for (const auto& [name, value] : entity.AsMap()) {
        const FieldSchema* field = schema != nullptr ? schema->Field(name) : nullptr;
        row[name] = Typed(value, field != nullptr ? field->DataType : "");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  lang::error Close() override { return nullptr; }

 private:
  static std::string Text(const lang::Map& m, std::string_view key) {
    auto it = m.find(key);
    return it != m.end() && it->second.IsString() ? it->second.AsString() : std::string();
  }
  static bool Flag(const lang::Map& m, std::string_view key) {
    auto it = m.find(key);
    return it != m.end() && it->second.IsBool() && it->second.AsBool();
  }

  lang::Map Body(const std::string& collection) const {
    lang::Map body;
    if (!cfg_.DBName.empty()) body["dbName"] = lang::Value(cfg_.DBName);
    body["collectionName"] = lang::Value(collection);
    return body;
  }

  // The `data` of a successful answer; a failure carries the server's code and message.
  lang::Result<lang::Value> call(const lang::Context& ctx, std::string_view path, lang::Map body) {
    httpclient::Request req;
    req.Method = "POST";
    req.URL = base_ + std::string(path);
    req.Header = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Either part is enough to send the header. Milvus takes user and password joined by a colon
    // as a bearer token.
    if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
      req.Header.emplace_back("Authorization", "Bearer " + cfg_.Username + ":" + cfg_.Password);
    }
    if (lang::error err = lang::json::Write(req.Body, lang::Value(std::move(body)))) return lang::Fail(err);
    auto res = framework::modules::security::DoLimited(ctx, *http_, req, kMaxAnswerBytes);
    if (!res) return lang::Fail(res.error());
    // Status 200 is not yet success: the server reports its own errors through the code in the
    // body, checked below.
    if (res->StatusCode != 200) {
      return lang::Fail(lang::Errorf("%s answered HTTP status %d", path, res->StatusCode));
    }
    auto parsed = lang::json::Parse(res->Body);
    if (!parsed || !parsed->IsMapLike()) return lang::Fail(lang::Errorf("%s answered no JSON object", path));
    const lang::Map& m = parsed->AsMap();
    int64_t code = 0;
    if (auto it = m.find("code"); it != m.end() && it->second.kind() == lang::Kind::Number) {
      it->second.NumberToInt64(code);
    }
    if (code != 0) {
      return lang::Fail(lang::Errorf("milvus error %d: %s", code, Text(m, "message")));
    }
    auto data = m.find("data");
    // Query reads the null as no rows and DescribeCollection as a failure; load and release ignore
    // the data.
    return data == m.end() ? lang::Value() : data->second;
  }

  // Has to stay before base_: members are initialised in declaration order, and base_ is built
  // from cfg_.Address.
  ClientConfig cfg_;
  std::string base_;
  std::shared_ptr<httpclient::HTTPClient> http_;
  // Filled by DescribeCollection and read by Query without a lock, as a client belongs to one run
  // on one thread.
  std::map<std::string, CollectionSchema, std::less<>> schemas_;
};

}  // namespace

// Returns the first match, or null when there is none. The pointer leads into Fields, so a change
// to that vector can invalidate it.
const FieldSchema* CollectionSchema::Field(std::string_view name) const {
  auto it = std::find_if(Fields.begin(), Fields.end(), [&](const FieldSchema& f) { return f.Name == name; });
  return it == Fields.end() ? nullptr : &*it;
}

bool IsVectorType(std::string_view dataType) { return dataType == "FloatVector" || dataType == "BinaryVector"; }

// A malformed address fails here, before a client exists; whether a server answers shows at the
// first request.
lang::Result<std::unique_ptr<Client>> NewRESTClient(const ClientConfig& cfg) {
  if (lang::error err = CheckAddress(cfg.Address)) return lang::Fail(err);
  return std::unique_ptr<Client>(std::make_unique<RESTClient>(cfg));
}

}  // namespace plugins::connectors::milvus
