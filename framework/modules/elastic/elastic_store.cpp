/*
 * Keeps key-value pairs as documents of one Elasticsearch index: bucket and key are hashed into
 * the document id, and the value is stored as URL-safe Base64 in the field "content". Open comes
 * first, because it settles the index name that the other operations use. The compressed calls
 * wrap the plain ones with an LZ4 step, so a value must be read the way it was written.
 * CompareAndSwap leaves the decision between competing writers to the engine, through create-only
 * and version-conditional writes.
 */
#include "framework/modules/elastic/elastic_store.h"

#include <algorithm>
#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"
#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"
#include "framework/plugins/badger/lz4_block.h"

namespace framework::modules::elastic {

DESCRIBE_RECORD(StoreConfig, NO_BASES,
  (Enabled,   R"(json:"enabled" config:"enabled")"),
  (IndexName, R"(json:"index_name" config:"index_name")"));

// Without doc values the field cannot be sorted or aggregated on; reads take the content from the
// document's source.
DESCRIBE_RECORD(Blob, NO_BASES,
  (Content, R"(json:"content,omitempty" elastic_mapping:"content: { type: binary, doc_values:false }")"));

namespace errors = ::framework::core::errors;
namespace coreorm = ::framework::core::orm;
namespace badger = ::framework::plugins::badger;
namespace esapi = ::framework::modules::elastic::adapter::elasticsearch;

namespace {

constexpr const char* kDocType = "_doc";

}  // namespace

namespace internal {

// Only the two letters that differ between the alphabets are exchanged; the padding stays, so one
// byte "v" becomes "dg==".
std::string EncodeURLBase64(std::string_view bytes) {
  std::string out;
  lang::AppendBase64(out, bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Works on a copy, turned back into the standard alphabet one letter at a time. The exchange keeps
// the length, so a reported position also fits the caller's text.
lang::Result<std::string> DecodeURLBase64(std::string_view text) {
  std::string standard(text);
  for (size_t i = 0; i < standard.size(); i++) {
    char& c = standard[i];
    // The standard alphabet's two letters are not part of this one.
    if (c == '+' || c == '/') return lang::Fail(lang::Errorf("illegal base64 data at input byte %d", int64_t(i)));
    // Must come after the refusal above, which would otherwise reject the letters produced here.
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::string out;
  size_t bad = 0;
  if (!lang::DecodeBase64(standard, out, &bad)) {
    return lang::Fail(lang::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad)));
  }
  return out;
}

}  // namespace internal

ElasticStore::ElasticStore(std::shared_ptr<core_elastic::API> client, StoreConfig config)
    : client_(std::move(client)), config_(std::move(config)) {}

// The digest has a fixed length and only hexadecimal digits, whatever the key contains, so
// CompareAndSwap can put it into a URL unescaped.
std::string ElasticStore::getKey(std::string_view bucket, std::string_view key) {
  return framework::core::util::cert::MD5digest(lang::Sprintf("%s_%s", std::string(bucket), std::string(key)));
}

// The schema is registered before the name is looked up, since with no configured name the ORM has
// to supply the one it uses for Blob. An ORM handler must be installed by then: GetIndexName
// panics without one.
lang::error ElasticStore::Open() {
  coreorm::MustRegisterSchemaWithIndexName(Blob{}, config_.IndexName);
  if (config_.IndexName.empty()) {
    Blob blob;
    config_.IndexName = coreorm::GetIndexName(coreorm::RecordRef(&blob));
  }
  LOG_TRACE("store index name:", config_.IndexName);
  return nullptr;
}

// Indexing under the same id replaces the whole document, so the last writer wins; use
// CompareAndSwap where that matters.
lang::error ElasticStore::AddValue(std::string_view bucket, std::string_view key, std::string_view value) {
  // An empty value keeps its member, so that it reads back as a value.
  lang::Map doc{{"content", lang::Value(internal::EncodeURLBase64(value))}};
  auto r = client_->Index(config_.IndexName, kDocType, lang::Value(getKey(bucket, key)), lang::Value(std::move(doc)),
                          "");
  return r.err;
}

// Nothing is written when compression fails. GetValue on such a key returns the packed block, not
// the original bytes.
lang::error ElasticStore::AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) {
  lang::Result<std::string> packed = badger::EncodeLZ4Block(value);
  if (!packed) {
    LOG_ERROR("Failed to encode:", std::string(bucket), ",", std::string(key), ",", packed.error());
    return packed.error();
  }
  return AddValue(bucket, key, *packed);
}

// Separates three outcomes: the bytes, an empty optional for a missing key, and an error. A stored
// empty value comes back as a present, empty string and so differs from a missing key.
lang::Result<kv::OptionalBytes> ElasticStore::GetValue(std::string_view bucket, std::string_view key) {
  auto r = client_->Get(config_.IndexName, kDocType, getKey(bucket, key));
  if (r.err) return lang::Fail(r.err);
  const auto& resp = r.value;
  if (resp && resp->Found) {
    auto it = resp->Source.find("content");
    // A found document without content holds the empty value.
    if (it == resp->Source.end() || it->second.IsNull()) return kv::OptionalBytes(std::string());
    if (!it->second.IsString()) throw lang::Panic(errors::New("content is not a string"));
    lang::Result<std::string> bytes = internal::DecodeURLBase64(it->second.AsString());
    if (!bytes) return lang::Fail(bytes.error());
    return kv::OptionalBytes(std::move(*bytes));
  }
  // Elasticsearch also answers 404 for a missing index, so a read before the first write can look
  // like a missing key.
  if (resp && resp->StatusCode == 404) return kv::OptionalBytes();
  std::string detail;
  // The engine's error goes into the message as JSON; without one the detail stays empty.
  if (resp && resp->Error) (void)lang::json::Write(detail, lang::FromRecord(*resp->Error));
  return lang::Fail(lang::Errorf("get value error: %s", detail));
}

lang::Result<kv::OptionalBytes> ElasticStore::GetCompressedValue(std::string_view bucket, std::string_view key) {
  lang::Result<kv::OptionalBytes> v = GetValue(bucket, key);
  if (!v) return v;
  // The first test looked at the result, this one at the optional inside it. Unlike in GetValue, a
  // missing key is an error here.
  if (!*v) return lang::Fail(errors::New("No data found"));
  lang::Result<std::string> plain = badger::DecodeLZ4Block(**v);
  if (!plain) {
    LOG_ERROR("Failed to decode:", std::string(bucket), ",", std::string(key), ",", plain.error());
    return lang::Fail(plain.error());
  }
  return kv::OptionalBytes(std::move(*plain));
}

// Any answer without a found document counts as false; an error is returned only when the client
// reports one.
lang::Result<bool> ElasticStore::ExistsKey(std::string_view bucket, std::string_view key) {
  auto r = client_->Get(config_.IndexName, kDocType, getKey(bucket, key));
  if (r.err) return lang::Fail(r.err);
  return r.value && r.value->Found;
}

lang::error ElasticStore::DeleteKey(std::string_view bucket, std::string_view key) {
  return client_->Delete(config_.IndexName, kDocType, getKey(bucket, key), {}).err;
}

void ElasticStore::DeleteBucket(std::string_view) { throw lang::Panic(errors::New("not implemented yet")); }

// True means the value was written, false that the stored state did not match or another writer
// came first, and an error that the call failed. An absent expectation means the key must not
// exist yet; an expected empty string instead matches a document whose content is empty.
lang::Result<bool> ElasticStore::CompareAndSwap(std::string_view bucket, std::string_view key,
                                                const kv::OptionalBytes& expected, std::string_view value) {
  const std::string id = getKey(bucket, key);
  lang::Map doc{{"content", lang::Value(internal::EncodeURLBase64(value))}};
  if (!expected) {
    auto r = client_->Create(config_.IndexName, kDocType, lang::Value(id), lang::Value(std::move(doc)), "");
    // Another writer created the key first.
    if (lang::Is(r.err, esapi::ErrVersionConflict())) return false;
    if (r.err) return lang::Fail(r.err);
    return true;
  }
  // The conditional write is sent through this adapter's raw request call, so replacing a value
  // needs this client type. Creating a key, handled above, works with any client.
  auto adapter = std::dynamic_pointer_cast<esapi::ESAPIV0>(client_);
  if (!adapter) return lang::Fail(errors::New("compare and swap needs the engine's request path"));
  auto got = client_->Get(config_.IndexName, kDocType, id);
  if (got.err) return lang::Fail(got.err);
  if (!got.value || !got.value->Found) {
    if (got.value && got.value->StatusCode == 404) return false;
    return lang::Fail(lang::Errorf("get value error: %s", std::string()));
  }
  // Content that is missing or not a string compares as the empty value.
  std::string current;
  if (auto it = got.value->Source.find("content"); it != got.value->Source.end() && it->second.IsString()) {
    lang::Result<std::string> bytes = internal::DecodeURLBase64(it->second.AsString());
    if (!bytes) return lang::Fail(bytes.error());
    current = std::move(*bytes);
  }
  if (current != *expected) return false;
  // Sequence number and primary term identify the exact version just compared. The write below
  // carries both, so if another writer changes the document in between, the engine refuses it.
  lang::Result<int64_t> seqNo = got.value->GetIntByJsonPath("_seq_no");
  if (!seqNo) return lang::Fail(seqNo.error());
  lang::Result<int64_t> term = got.value->GetIntByJsonPath("_primary_term");
  if (!term) return lang::Fail(term.error());
  std::string body;
  // The document is still whole here, because the branch that moves it away returns.
  if (lang::error err = lang::json::Write(body, lang::Value(std::move(doc)))) return lang::Fail(err);
  const std::string url = lang::Sprintf("%s/%s/%s/%s?if_seq_no=%d&if_primary_term=%d", adapter->GetEndpoint(),
                                        esapi::EscapeIndex(config_.IndexName), kDocType, id, *seqNo, *term);
  esapi::RequestAnswer r = adapter->Request(std::nullopt, "PUT", url, body);
  if (r.err) return lang::Fail(r.err);
  const int64_t status = r.value->StatusCode;
  // A conflict means the document changed after it was read: the swap is lost, but it is not a
  // failure. The caller can read again and retry.
  if (status == 409) return false;
  if (status == 200 || status == 201) return true;
  return lang::Fail(errors::New(r.value->Body));
}

}  // namespace framework::modules::elastic
