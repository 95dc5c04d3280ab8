/*
 * Turns one search condition into a query map whose single outer key is the engine's query kind.
 * The tests on the query type run in turn and the first match returns, so reaching the end means
 * the type is unknown. Values are passed on as they are, except where a getter enforces a string
 * or a list.
 */
#include "framework/modules/elastic/orm/conditions.h"

#include <string>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"
#include "framework/modules/elastic/orm/query_dsl.h"

namespace framework::modules::elastic::orm {

namespace {

namespace errors = ::framework::core::errors;
namespace lang = ::framework::core::lang;

using internal::Obj;

}  // namespace

util::MapStr getQuery(const orm::Cond& cond) {
  const std::string& type = cond.QueryType;
  if (type == orm::kGt || type == orm::kGte || type == orm::kLt || type == orm::kLte) {
    // The type string doubles as the operator key: "size", "gt" and 10 give
    // {"range":{"size":{"gt":10}}}.
    return Obj("range", Obj(cond.Field, Obj(type, cond.Value)));
  }
  if (type == orm::kMatch) return Obj("match", Obj(cond.Field, cond.Value));
  if (type == orm::kTerms) {
    (void)cond.Value.AsList();  // the kind check
    return Obj("terms", Obj(cond.Field, cond.Value));
  }
  if (type == orm::kStringTerms) {
    lang::List terms;
    for (const lang::Value& v : cond.Value.AsList()) {
      // AsString checks the kind of every element, even in an untyped list. If all are empty, the
      // terms query is still built, with an empty list.
      if (!v.AsString().empty()) terms.push_back(v);
    }
    return Obj("terms", Obj(cond.Field, lang::Value::TypedList(std::move(terms), lang::Kind::String)));
  }
  if (type == orm::kPrefix) return Obj("prefix", Obj(cond.Field, lang::Value(cond.Value.AsString())));
  if (type == orm::kQueryString) {
    return Obj("query_string", util::MapStr{{"query", lang::Value(cond.Value.AsString())},
                                            {"fields", lang::Value::TypedList({lang::Value(cond.Field)},
                                                                              lang::Kind::String)}});
  }
  throw lang::Panic(errors::Errorf("invalid query: %s", lang::BorrowRecord(cond)));
}

}  // namespace framework::modules::elastic::orm
