// File: memory_backend_test.h
// An in-memory storage backend for the facade's tests. Documents are kept
// as JSON text per index (the record type's name in lower case) and id;
// searches evaluate the built clause tree over the parsed documents:
// term, terms, match (case-insensitive substring), prefix, exists, the four
// range operators and the boolean lists. Every call is recorded in `calls`
// ("save:<id>", "search", ...); `fail` makes the next call of that name
// fail with the given error. Safe for concurrent use.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/field_access.h"
#include "framework/core/orm/map_to_struct.h"
#include "framework/core/orm/orm.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/strings.h"

namespace framework::core::orm::testing {

// One mutex guards the documents, the call log, the planned failures and the schema list. Public
// methods that touch them take the lock and then use the private helpers, which do not lock.
// std::mutex is not recursive, so a public method must not call another one that locks. The
// backend calls that record themselves go through Enter before they touch a document, so a planned
// failure leaves the store as it was.
class MemoryORM : public ORM {
 public:
  // When set, Get of a missing record gives ErrRecordNotFound() wrapped by %w
  // instead of (false, no error).
  bool missing_as_error = false;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The key is the whole recorded string, id included: a save of "a1" is matched by "save:a1", not
  // by "save". A second plan for the same string replaces the first if that has not fired yet.
  void FailNext(std::string call, lang::error err) {
    std::lock_guard lock(mu_);
    fail_[std::move(call)] = std::move(err);
  }
  // The stored JSON of a document, "" when absent.
  std::string Stored(const std::string& index, const std::string& id) {
    std::lock_guard lock(mu_);
    // operator[] adds an empty index under an unknown name, so find and end() below refer to the
    // same inner map.
    auto it = docs_[index].find(id);
    return it == docs_[index].end() ? "" : it->second;
  }
  // Places a document without going through Enter: it is not logged and uses up no planned
  // failure. The text must be valid JSON, which the searches and DeleteByQuery rely on when they
  // parse it.
  void Put(const std::string& index, const std::string& id, std::string json) {
    std::lock_guard lock(mu_);
    docs_[index][id] = std::move(json);
  }
  std::vector<std::string> Schemas() {
    std::lock_guard lock(mu_);
    return schemas_;
  }

  static std::string Lower(std::string_view s) { return lang::ToLowerASCII(s); }

  // A record type named Document lives in the index "document"; without type information the index
  // name is empty.
  static std::string IndexOf(const lang::RecordInfo* info) {
    return info == nullptr ? "" : Lower(info->name);
  }

  // The query argument is not evaluated; the number is the size of the record's whole index.
  lang::Result<int64_t> Count(const RecordRef& o, std::optional<std::string_view>) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("count")) return lang::Fail(err);
    return static_cast<int64_t>(docs_[IndexOf(o.info())].size());
  }
  lang::error Create(const ContextRef&, const RecordRef& o) override {
    std::lock_guard lock(mu_);
    // The id is read before Enter because it is part of the recorded name.
    std::string id = getFieldStringValue(o, "ID").value;
    if (lang::error err = Enter("create:" + id)) return err;
    auto& index = docs_[IndexOf(o.info())];
    // Only Create refuses an id that is already stored; Save and Update write over it.
    if (index.contains(id)) return lang::Errorf("document [%s] already exists", id);
    return Store(index, id, o);
  }
  lang::error Delete(const ContextRef&, const RecordRef& o) override {
    std::lock_guard lock(mu_);
    std::string id = getFieldStringValue(o, "ID").value;
    if (lang::error err = Enter("delete:" + id)) return err;
    // Erasing an id that is not stored does nothing, so deleting a missing document is a success.
    docs_[IndexOf(o.info())].erase(id);
    return nullptr;
  }
  lang::error DeleteBy(const RecordRef&, std::string_view) override { return lang::NewError("not supported"); }
  lang::Result<DeleteByQueryResponse> DeleteByQuery(const ContextRef& ctx, QueryBuilder* qb) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("delete_by_query")) return lang::Fail(err);
    auto& index = docs_[ModelIndex(ctx)];
    DeleteByQueryResponse r;
    // Build has to run before Root is read, since it turns the free-text query into clauses of the
    // tree. A null builder leads to a null clause, which matches each document and so empties the
    // index.
    if (qb) qb->Build();
    for (auto it = index.begin(); it != index.end();) {
      if (Matches(qb ? qb->Root().get() : nullptr, *lang::json::Parse(it->second))) {
        // erase invalidates the iterator and returns the following one, so the loop steps forward
        // by hand only when the document stays.
        it = index.erase(it);
        ++r.Deleted;
      } else {
        ++it;
      }
    }
    r.Total = r.Deleted;
    return r;
  }
  lang::Result<bool> Get(const ContextRef&, const RecordRef& o) override {
    std::lock_guard lock(mu_);
    std::string id = getFieldStringValue(o, "ID").value;
    if (lang::error err = Enter("get:" + id)) return lang::Fail(err);
    auto& index = docs_[IndexOf(o.info())];
    auto it = index.find(id);
    if (it == index.end()) {
      // Wrapping keeps ErrRecordNotFound() in the error's chain, where IsRecordNotFound finds it
      // although the text also carries the id.
      if (missing_as_error) return lang::Fail(lang::Errorf("[%s] %w", id, ErrRecordNotFound()));
      return false;
    }
    // Decodes into the caller's record in place, so fields whose keys are absent from the stored
    // JSON keep what they held before the call.
    if (lang::error err = MapToStructWithJSONBytesUnmarshal(it->second, o)) return lang::Fail(err);
    return true;
  }
  lang::Result<orm::Result> GetBy(std::string_view, const lang::Value&, const RecordRef&) override {
    return lang::Fail(lang::NewError("not supported"));
  }
  std::string GetIndexName(const RecordRef& o) override { return IndexOf(o.info()); }
  std::string GetWildcardIndexName(const RecordRef& o) override { return IndexOf(o.info()) + "*"; }
  lang::Result<util::MapStr> GroupBy(const RecordRef&, std::string_view, std::string_view, std::string_view,
                                     const lang::Value&) override {
    return util::MapStr(nullptr);
  }
  lang::error RegisterSchemaWithName(const RecordRef& o, std::string_view indexName) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("schema:" + std::string(indexName))) return err;
    // An entry reads "<index>=<type name>", for example "docs=Document", with "?" as the type when
    // the reference is null.
    schemas_.push_back(std::string(indexName) + "=" + (o ? o.info()->name : "?"));
    return nullptr;
  }
  lang::error Save(const ContextRef&, const RecordRef& o) override {
    std::lock_guard lock(mu_);
    std::string id = getFieldStringValue(o, "ID").value;
    if (lang::error err = Enter("save:" + id)) return err;
    // Inserts or overwrites without looking for an earlier copy.
    return Store(docs_[IndexOf(o.info())], id, o);
  }
  lang::Result<orm::Result> Search(const RecordRef& o, const Query& q) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("legacy_search")) return lang::Fail(err);
    orm::Result r;
    // The inner map is ordered by id as text, so hits come in a repeatable order in which "10"
    // stands before "2".
    for (const auto& [id, json] : docs_[IndexOf(o.info())]) {
      lang::Value doc = *lang::json::Parse(json);
      if (MatchesConds(q, doc)) r.Result.push_back(doc);
    }
    r.Total = static_cast<int64_t>(r.Result.size());
    return r;
  }
  lang::Result<SearchResult> SearchV2(const ContextRef& ctx, QueryBuilder* qb) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("search")) return lang::Fail(err);
    if (qb) qb->Build();
    lang::List hits;
    // Of the builder only the clause tree is used: its From, Size and sort order have no effect,
    // and all matching documents are returned in id order.
    for (const auto& [id, json] : docs_[ModelIndex(ctx)]) {
      lang::Value doc = *lang::json::Parse(json);
      if (Matches(qb ? qb->Root().get() : nullptr, doc)) {
        hits.push_back(lang::Value(lang::Map{{"_id", id}, {"_source", doc}}));
      }
    }
    // The body has the shape of a search engine's reply: the count is at hits.total.value, and the
    // documents are in hits.hits, each with its _id and _source. It is then encoded to bytes,
    // because Payload carries the raw reply.
    lang::Map total{{"value", static_cast<int64_t>(hits.size())}};
    lang::Map body{{"hits", lang::Value(lang::Map{{"total", lang::Value(total)}, {"hits", lang::Value(hits)}})}};
    SearchResult r;
    r.Status = 200;
    r.Payload = lang::Value::Bytes(*util::ToJSONBytes(lang::Value(body)));
    return r;
  }
  lang::Result<SimpleResult> SearchWithResultItemMapper(const ResultList& list, const ItemMapper& mapper,
                                                        const Query& q) override {
    std::lock_guard lock(mu_);
    if (lang::error err = Enter("mapper_search")) return lang::Fail(err);
    SimpleResult r;
    // The index follows from the list's item type; a list without one is searched under the empty
    // index name.
    for (const auto& [id, json] : docs_[IndexOf(list.item_type() ? list.item_type()->info : nullptr)]) {
      lang::Value doc = *lang::json::Parse(json);
      if (!MatchesConds(q, doc)) continue;
      // The mapper fills an item that is already part of the list. If it fails, that item is taken
      // off again, so the list ends with the last hit that was mapped; items from earlier hits
      // stay, although the caller gets an error instead of a total.
      if (lang::error err = mapper(doc, list.EmplaceBack())) {
        list.PopBack();
        return lang::Fail(err);
      }
      ++r.Total;
    }
    return r;
  }
  lang::error Update(const ContextRef&, const RecordRef& o) override {
    std::lock_guard lock(mu_);
    std::string id = getFieldStringValue(o, "ID").value;
    if (lang::error err = Enter("update:" + id)) return err;
    // Writes the same way as Save, so a document that was not stored before is inserted.
    return Store(docs_[IndexOf(o.info())], id, o);
  }
  lang::error UpdateBy(const RecordRef&, std::string_view) override { return lang::NewError("not supported"); }

 private:
  // Logs the call and hands back its planned failure, if there is one. The caller must hold mu_.
  // The call is logged before the lookup, so failed calls show up in Calls() as well.
  lang::error Enter(std::string call) {
    calls_.push_back(call);
    auto it = fail_.find(call);
    if (it == fail_.end()) return nullptr;
    // The error is copied out before erase destroys the entry. With the entry gone, the next call
    // of the same name succeeds.
    lang::error err = it->second;
    fail_.erase(it);
    return err;
  }

  // Encodes before it touches the index, so a record that cannot be encoded leaves the earlier
  // copy in place.
  static lang::error Store(std::map<std::string, std::string>& index, const std::string& id, const RecordRef& o) {
    lang::Result<std::string> json = util::ToJSONBytes(o.AsValue());
    if (!json) return json.error();
    index[id] = *json;
    return nullptr;
  }

  // Calls that get no record take the index from the model in the context; a model that is not a
  // record gives the empty name.
  static std::string ModelIndex(const ContextRef& ctx) {
    lang::Value model = GetModel(ctx);
    return model.IsRecord() ? IndexOf(model.record_info()) : "";
  }

  // Follows a dotted path one key at a time. For "_system.owner_id" the first dot is at 7, so
  // "_system" is looked up, start becomes 8, and the rest, "owner_id", is looked up in that value.
  // A key missing on the way ends the walk with null.
  static const lang::Value* FieldOf(const lang::Value& doc, const std::string& path) {
    const lang::Value* v = &doc;
    size_t start = 0;
    while (v != nullptr) {
      size_t dot = path.find('.', start);
      v = v->Find(std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) return v;
      start = dot + 1;
    }
    return nullptr;
  }

  // The field's values: a list's items, or the value itself.
  static lang::List ValuesOf(const lang::Value* v) {
    // A missing field and a JSON null both give no values, as an empty list does, so none of the
    // three satisfies a leaf, kExists included.
    if (v == nullptr || v->IsNull()) return {};
    if (v->IsList()) return v->AsList();
    return {*v};
  }

  // Negative, zero or positive, as with string compare. Two numbers are compared as doubles, so 3
  // equals 3.0, while integers beyond 2^53 can compare equal to a neighbour. Any other pair is
  // compared as text: the number 10 against the string "9" is less, because '1' sorts before '9'.
  static int Compare(const lang::Value& a, const lang::Value& b) {
    if (a.IsNumeric() && b.IsNumeric()) {
      auto num = [](const lang::Value& x) {
        return x.IsFloat() ? x.AsFloat() : x.IsSignedInt() ? static_cast<double>(x.AsInt()) : static_cast<double>(x.AsUint());
      };
      double x = num(a), y = num(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return util::ToString(a).compare(util::ToString(b));
  }

  static bool LeafMatches(const Clause& c, const lang::Value& doc) {
    lang::List values = ValuesOf(FieldOf(doc, c.Field));
    // A list field satisfies a predicate as soon as one of its items does.
    auto any = [&](auto pred) { return std::any_of(values.begin(), values.end(), pred); };
    const std::string& op = c.Operator;
    if (op == kExists) return !values.empty();
    if (op == kTerm) return any([&](const lang::Value& v) { return Compare(v, c.Value) == 0; });
    // The clause value has to be a list. One wanted value found in the field is enough, and an
    // empty list matches nothing.
    if (op == kTerms) {
      for (const lang::Value& want : c.Value.AsList()) {
        if (any([&](const lang::Value& v) { return Compare(v, want) == 0; })) return true;
      }
      return false;
    }
    // Only kMatch uses this lowered text; kPrefix below compares with case. An empty match text is
    // found in any value, but the field must still have one.
    std::string text = Lower(util::ToString(c.Value));
    if (op == kMatch) {
      return any([&](const lang::Value& v) { return Lower(util::ToString(v)).find(text) != std::string::npos; });
    }
    if (op == kPrefix) return any([&](const lang::Value& v) { return util::ToString(v).starts_with(util::ToString(c.Value)); });
    if (op == kRangeGte) return any([&](const lang::Value& v) { return Compare(v, c.Value) >= 0; });
    if (op == kRangeGt) return any([&](const lang::Value& v) { return Compare(v, c.Value) > 0; });
    if (op == kRangeLte) return any([&](const lang::Value& v) { return Compare(v, c.Value) <= 0; });
    if (op == kRangeLt) return any([&](const lang::Value& v) { return Compare(v, c.Value) < 0; });
    // Operators not tested above, such as kMatchPhrase and kFuzzy, match nothing here.
    return false;
  }

  // Evaluates the tree recursively. Each filter and must clause has to match and no must-not
  // clause may. A boolean clause with no children matches every document.
  static bool Matches(const Clause* c, const lang::Value& doc) {
    if (c == nullptr) return true;
    if (c->IsLeaf()) return LeafMatches(*c, doc);
    for (const ClauseRef& f : c->FilterClauses) {
      if (!Matches(f.get(), doc)) return false;
    }
    for (const ClauseRef& m : c->MustClauses) {
      if (!Matches(m.get(), doc)) return false;
    }
    for (const ClauseRef& n : c->MustNotClauses) {
      if (Matches(n.get(), doc)) return false;
    }
    if (c->ShouldClauses.empty()) return true;
    // Should clauses are required only when they are the sole kind present. With a filter that
    // passes and no should clause that matches, the result is true; without the filter it would be
    // false. A minimum_should_match parameter is not read.
    const bool only_should = c->FilterClauses.empty() && c->MustClauses.empty() && c->MustNotClauses.empty();
    for (const ClauseRef& s : c->ShouldClauses) {
      if (Matches(s.get(), doc)) return true;
    }
    return !only_should;
  }

  // All conditions must hold, and each is tested for equality only. A field without values never
  // hits, so it passes a kMustNotBool condition and fails any other.
  static bool MatchesConds(const Query& q, const lang::Value& doc) {
    for (const CondRef& cond : q.Conds) {
      lang::List values = ValuesOf(FieldOf(doc, cond->Field));
      bool hit = std::any_of(values.begin(), values.end(), [&](const lang::Value& v) { return Compare(v, cond->Value) == 0; });
      if (cond->BoolType == kMustNotBool ? hit : !hit) return false;
    }
    return true;
  }

  std::mutex mu_;
  // Index name to document id to JSON text.
  std::map<std::string, std::map<std::string, std::string>> docs_;
  std::vector<std::string> calls_;
  // Planned failures by full call string; Enter removes each one as it fires.
  std::map<std::string, lang::error> fail_;
  std::vector<std::string> schemas_;
};

}  // namespace framework::core::orm::testing
