/*
 * Parses a query body, wraps its query and the extra filter in a new bool query, and writes the
 * object back as JSON.
 */
#include "modules/common/query_filter.h"

#include "framework/core/lang/json.h"

namespace modules::common {

lang::Result<std::string> RewriteQueryWithFilter(std::string_view query, const lang::Value& filter) {
  lang::Map object;
  if (!query.empty()) {
    auto parsed = lang::json::Parse(query);
    if (!parsed) return lang::Fail(parsed.error());
    if (!parsed->IsPlainMap()) {
      return lang::Fail(lang::NewError("json: cannot unmarshal non-object into Go value of type map[string]interface {}"));
    }
    object = parsed->AsMap();
  }
  lang::Value clause(lang::Map{{"bool", lang::Value(lang::Map{{"must", lang::Value(lang::List{filter})}})}});
  lang::Map boolQuery{{"filter", clause}};
  // The old query goes under "must", where it still scores the hits; the clause under "filter"
  // only restricts them. A body such as {"size":3} has no query and gets the filter alone.
  if (auto q = object.find("query"); q != object.end() && q->second.IsPlainMap()) {
    boolQuery["must"] = lang::Value(lang::List{q->second});
  }
  object["query"] = lang::Value(lang::Map{{"bool", lang::Value(std::move(boolQuery))}});
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(object)))) return lang::Fail(err);
  return out;
}

}  // namespace modules::common
