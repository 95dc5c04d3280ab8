/*
 * Reduces a search body to a fixed set of members and refuses aggregations that would report
 * records beyond the query's filters. The body is parsed, copied member by member into a new
 * object and written out again. Aggregations are checked on the way by two functions that call
 * each other, one for a map of named entries and one for a single entry; the first refusal fails
 * the whole body.
 */
#include "modules/common/search_body.h"

#include <array>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"

namespace modules::common {

namespace {

// Being an allow list, it drops a member it does not know, including one that a later engine adds.
constexpr std::array<std::string_view, 10> kAllowedMembers = {
    "query", "from", "size", "sort", "highlight", "_source", "collapse", "track_total_hits", "aggs", "aggregations",
};

bool IsAllowedMember(std::string_view key) {
  for (std::string_view allowed : kAllowedMembers) {
    if (key == allowed) return true;
  }
  return false;
}

// A JSON zero in any spelling an engine accepts: 0, 0.0, "0".
bool IsZero(const lang::Value& v) {
  if (v.IsString()) {
    const std::string& s = v.AsString();
    // Accepts "0", "00" and "0.0"; "." fails for lack of a zero and "10" because of its 1.
    return !s.empty() && s.find_first_not_of("0.") == std::string::npos && s.find('0') != std::string::npos;
  }
  if (v.IsNumeric()) return v.AsFloat() == 0;
  return false;
}

lang::error CheckAggregations(const lang::Value& aggs);

// One named aggregation: its own kind, then its sub-aggregations.
lang::error CheckAggregation(const std::string& name, const lang::Value& agg) {
  if (!agg.IsMapLike()) return nullptr;
  const auto notAllowed = [&] { return lang::NewError(lang::Sprintf("aggregation [%s] is not allowed", name)); };
  // The key's presence is enough, whatever its value.
  if (agg.Find("global")) return notAllowed();
  if (const lang::Value* terms = agg.Find("terms"); terms && terms->IsMapLike()) {
    // An absent min_doc_count passes, since the engine's default is 1.
    if (const lang::Value* min = terms->Find("min_doc_count"); min && IsZero(*min)) return notAllowed();
  }
  // The engine reads both spellings, so both are followed at each level.
  for (std::string_view sub : {"aggs", "aggregations"}) {
    if (const lang::Value* children = agg.Find(sub)) {
      if (lang::error err = CheckAggregations(*children)) return err;
    }
  }
  return nullptr;
}

lang::error CheckAggregations(const lang::Value& aggs) {
  if (!aggs.IsMapLike()) return nullptr;
  for (const auto& [name, agg] : aggs.AsMap()) {
    if (lang::error err = CheckAggregation(name, agg)) return err;
  }
  return nullptr;
}

}  // namespace

lang::Result<std::string> FilterSearchBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string();
  lang::Result<lang::Value> parsed = lang::json::Parse(body);
  if (!parsed) return lang::Fail(parsed.error());
  if (!parsed->IsMapLike()) return lang::Fail(lang::NewError("search body must be a JSON object"));
  lang::Map kept;
  for (const auto& [key, value] : parsed->AsMap()) {
    if (!IsAllowedMember(key)) continue;
    if (key == "aggs" || key == "aggregations") {
      // The value is checked but not edited: one refused entry fails the request instead of being
      // cut out.
      if (lang::error err = CheckAggregations(value)) return lang::Fail(err);
    }
    kept.emplace(key, value);
  }
  std::string out;
  if (lang::error err = lang::json::Write(out, lang::Value(std::move(kept)))) return lang::Fail(err);
  return out;
}

}  // namespace modules::common
