/*
 * Turns URL arguments such as agg[by_type][terms][field]=type into typed aggregation objects in
 * two passes. The first splits each key into parts and grows a tree of maps; the second walks that
 * tree, chooses a record type by the key found in each body and recurses into "aggs" for the
 * children. Records are filled from their field descriptions: text is first converted towards the
 * field's type, then checked and stored through the member's address. Errors travel up as values,
 * and the outer steps wrap the text of the inner ones.
 */
#include "framework/core/orm/aggregation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/url_unescape.h"
#include "framework/core/util/dynamic_value.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"

namespace framework::core::orm {

// A sub-aggregation added under a name already present replaces the earlier one.
Aggregation& baseAggregation::AddNested(std::string name, std::shared_ptr<Aggregation> agg) {
  NestedAggs[std::move(name)] = std::move(agg);
  return *this;
}

namespace {

using lang::Repr;

// The parts of an argument key, as the pattern ^([^\[\]]+)|\[([^\[\]]*)\]
// finds them: the leading run outside brackets, then the content of every
// bracket pair that holds no bracket itself.
std::vector<std::string> KeyParts(std::string_view key) {
  std::vector<std::string> parts;
  // Parts are unescaped after the split, so an escaped bracket (%5B) becomes text of its part and
  // opens no new one. A part that cannot be unescaped is kept raw instead of failing the request.
  auto decoded = [](std::string_view raw) {
    std::optional<std::string> d = util::QueryUnescape(raw);
    return d ? std::move(*d) : std::string(raw);
  };
  size_t i = 0;
  while (i < key.size() && key[i] != '[' && key[i] != ']') ++i;
  if (i > 0) parts.push_back(decoded(key.substr(0, i)));
  while (i < key.size()) {
    if (key[i] != '[') {
      ++i;
      continue;
    }
    // For "a[b[c]" the scan from the first bracket stops at the second, so "b" is dropped and the
    // parts are "a" and "c".
    size_t j = i + 1;
    while (j < key.size() && key[j] != '[' && key[j] != ']') ++j;
    if (j < key.size() && key[j] == ']') {
      // An empty pair "[]" has j - i - 1 equal to 0 and so gives an empty part, which later serves
      // as a key like others.
      parts.push_back(decoded(key.substr(i + 1, j - i - 1)));
      i = j + 1;
    } else {
      i = j;  // another "[" (try from there) or the end
    }
  }
  return parts;
}

std::optional<double> ParseDouble(std::string_view text) {
  lang::Result<double> d = util::internal::ParseFloat64(text);
  if (!d) return std::nullopt;
  return *d;
}

// Relies on Repr listing the integer representations next to each other from Int8 to Uint64;
// another enumerator placed between them would pass as an integer.
bool IsIntegerRepr(Repr r) { return r >= Repr::Int8 && r <= Repr::Uint64; }

// Go's names of the field types the kinds use, for the decoder's texts.
std::string TypeText(const lang::TypeInfo& t) { return t.go_type; }

// The decoder's complaint about one value (the map decoder's wording).
std::string Unconvertible(std::string_view name, const lang::TypeInfo& t, const lang::Value& v) {
  return lang::Sprintf("'%s' expected type '%s', got unconvertible type '%s', value: '%v'", name, TypeText(t),
                       v.GoType(), v);
}

// `m` must be the address of an I. The cast keeps the low bits of a value that does not fit: 300
// stored as uint8_t becomes 44.
template <class I>
void StoreInt(void* m, int64_t v) {
  *static_cast<I*>(m) = static_cast<I>(v);
}

// The representation selects the width of the write. A case paired with a wider type would write
// over whatever follows the member.
void SetInteger(Repr r, void* m, int64_t v) {
  switch (r) {
    case Repr::Int8: StoreInt<int8_t>(m, v); break;
    case Repr::Int16: StoreInt<int16_t>(m, v); break;
    case Repr::Int32: StoreInt<int32_t>(m, v); break;
    case Repr::Int64: StoreInt<int64_t>(m, v); break;
    case Repr::Uint8: StoreInt<uint8_t>(m, v); break;
    case Repr::Uint16: StoreInt<uint16_t>(m, v); break;
    case Repr::Uint32: StoreInt<uint32_t>(m, v); break;
    case Repr::Uint64: StoreInt<uint64_t>(m, v); break;
    default: break;
  }
}

// Decodes one value into a member; an empty text when it fits.
std::string DecodeMember(std::string_view name, const lang::TypeInfo& t, void* m, const lang::Value& v) {
  // Text fields take text only. The map that agg[m][avg][field][x]=1 produces is refused, not
  // rendered.
  if (t.repr == Repr::String) {
    if (!v.IsString()) return Unconvertible(name, t, v);
    *static_cast<std::string*>(m) = v.AsString();
    return {};
  }
  if (IsIntegerRepr(t.repr)) {
    // Text arriving here is text the hook could not convert, so it ends in the complaint. Unsigned
    // values pass through int64_t with their bits kept, so a large one still reaches a Uint64
    // member intact. Floats lose their fraction.
    if (v.IsSignedInt()) SetInteger(t.repr, m, v.AsInt());
    else if (v.IsUnsignedInt()) SetInteger(t.repr, m, static_cast<int64_t>(v.AsUint()));
    else if (v.IsFloat()) SetInteger(t.repr, m, static_cast<int64_t>(v.AsFloat()));
    else return Unconvertible(name, t, v);
    return {};
  }
  if (t.repr == Repr::Float32 || t.repr == Repr::Float64) {
    double d;
    if (v.IsSignedInt()) d = static_cast<double>(v.AsInt());
    else if (v.IsUnsignedInt()) d = static_cast<double>(v.AsUint());
    else if (v.IsFloat()) d = v.AsFloat();
    else return Unconvertible(name, t, v);
    if (t.repr == Repr::Float32) *static_cast<float*>(m) = static_cast<float>(d);
    else *static_cast<double*>(m) = d;
    return {};
  }
  if (t.repr == Repr::Vector) {
    if (!v.IsList()) {
      return lang::Sprintf("'%s': source data must be an array or slice, got %s", name,
                           v.IsMapLike() ? std::string_view("map") : lang::KindName(v.kind()));
    }
    const lang::List& items = v.AsList();
    // The member gets its full length first, because the loop then writes each element in place
    // through t.at.
    t.resize(m, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Elements are decoded by recursion under names such as Percents[1]. The first failure ends
      // the list, with the earlier elements already written.
      std::string err = DecodeMember(lang::Sprintf("%s[%d]", name, i), *t.elem, t.at(m, i), items[i]);
      if (!err.empty()) return err;
    }
    return {};
  }
  if (t.from_value) {
    if (lang::error err = t.from_value(m, v)) return lang::Sprintf("'%s' %s", name, err.Error());
  }
  return {};
}

// The map entry for a field: the exact name, else the first key equal to it
// regardless of case.
const lang::Value* EntryFor(const lang::Map& m, std::string_view field) {
  // The exact match goes first so that "Size" wins when "SIZE" is present as well. The returned
  // pointer leads into the map and must not outlive it.
  if (auto it = m.find(field); it != m.end()) return &it->second;
  for (const auto& [k, v] : m) {
    if (lang::EqualFoldASCII(k, field)) return &v;
  }
  return nullptr;
}

// Gives each kind a function of the same signature, so that the table in BuildOne can hold them as
// plain pointers. Fields without an entry keep their defaults, such as a Size of 0.
template <class Kind>
lang::Result<std::shared_ptr<Aggregation>> DecodeKind(const lang::Map& body) {
  auto agg = std::make_shared<Kind>();
  if (lang::error err = decodeWithHooks(body, agg.get())) return lang::Fail(err);
  return std::shared_ptr<Aggregation>(std::move(agg));
}

// These kinds share one record; the key that matched becomes its Type.
constexpr std::array<std::string_view, 5> kMetricTypes = {"avg", "sum", "max", "min", "cardinality"};

// One aggregation's body; null (and no error) when it names no kind.
lang::Result<std::shared_ptr<Aggregation>> BuildOne(const std::string& name, const lang::Map& body) {
  struct Named {
    std::string_view key;
    std::string_view invalid;
    std::string_view failed;
    lang::Result<std::shared_ptr<Aggregation>> (*decode)(const lang::Map&);
  };
  // The first row whose key is present decides, so a body with both "terms" and "avg" becomes a
  // terms aggregation and the metric is not looked at. Both texts take the name first; `failed`
  // then takes the decoder's error.
  static const Named kKinds[] = {
      {"terms", "invalid format for terms aggregation '%s'", "failed to decode terms aggregation '%s': %w",
       &DecodeKind<TermsAggregation>},
      {"date_histogram", "invalid format for date_histogram aggregation '%s'",
       "failed to decode date_histogram '%s': %w", &DecodeKind<DateHistogramAggregation>},
      {"percentiles", "invalid format for percentiles aggregation '%s'",
       "failed to decode percentiles aggregation '%s': %w", &DecodeKind<PercentilesAggregation>},
  };
  for (const Named& kind : kKinds) {
    auto it = body.find(kind.key);
    if (it == body.end()) continue;
    if (!it->second.IsMapLike()) return lang::Fail(lang::Errorf(kind.invalid, name));
    auto agg = kind.decode(it->second.AsMap());
    if (!agg) return lang::Fail(lang::Errorf(kind.failed, name, agg.error()));
    return agg;
  }
  std::string_view metric;
  const lang::Value* metric_body = nullptr;
  for (std::string_view type : kMetricTypes) {
    auto it = body.find(type);
    if (it == body.end()) continue;
    // The loop goes on after a match just to find a second one: with "avg" and "sum" present,
    // "sum" meets a metric_body already set.
    if (metric_body != nullptr) return lang::Fail(lang::Errorf("aggregation '%s' has multiple metric types", name));
    metric = type;
    metric_body = &it->second;
  }
  if (metric_body == nullptr) return std::shared_ptr<Aggregation>();
  if (!metric_body->IsMapLike()) {
    return lang::Fail(lang::Errorf("invalid format for %s aggregation '%s'", metric, name));
  }
  auto agg = std::make_shared<MetricAggregation>();
  if (lang::error err = decodeWithHooks(metric_body->AsMap(), agg.get())) {
    return lang::Fail(lang::Errorf("failed to decode %s aggregation '%s': %w", metric, name, err));
  }
  // The decoder skips Type, so it is set here from the key: agg[m][max][type]=sum still gives
  // "max".
  agg->Type = std::string(metric);
  return std::shared_ptr<Aggregation>(std::move(agg));
}

}  // namespace

// A text that does not parse is returned as it came, which lets DecodeMember quote the original in
// its complaint.
lang::Value stringToNumberHook(const lang::Value& v, const lang::TypeInfo& field_type) {
  if (!v.IsString()) return v;
  const std::string& text = v.AsString();
  if (field_type.repr == Repr::Vector && field_type.elem != nullptr && field_type.elem->repr == Repr::Float64) {
    lang::List numbers;
    for (const std::string& piece : util::Split(text, ',')) {
      std::optional<double> d = ParseDouble(util::TrimSpaces(piece));
      // One bad piece gives up the whole list: "50,x" stays text, while "50, 95,99" becomes 50, 95
      // and 99 once the pieces are trimmed.
      if (!d) return v;
      numbers.emplace_back(*d);
    }
    return lang::Value::TypedList(std::move(numbers), lang::Kind::Float64);
  }
  if (IsIntegerRepr(field_type.repr)) {
    lang::Result<int64_t> n = util::ToInt64(text);
    return n ? lang::Value::Int64(*n) : v;
  }
  if (field_type.repr == Repr::Float32 || field_type.repr == Repr::Float64) {
    std::optional<double> d = ParseDouble(text);
    return d ? lang::Value(*d) : v;
  }
  return v;
}

// `target` must be the record that `info` describes, since members are written through addresses
// computed from it. The loop goes over the fields, not the input, so keys that match no field are
// ignored. A failing field does not stop the others; the problems are collected.
lang::error decodeWithHooks(const lang::Map& m, void* target, const lang::RecordInfo& info) {
  std::vector<std::string> problems;
  for (const lang::FieldInfo& f : info.fields) {
    if (f.go_name == "Type") continue;  // the kind's name, never read from the input
    const lang::Value* entry = EntryFor(m, f.go_name);
    if (entry == nullptr) continue;
    lang::Value v = stringToNumberHook(*entry, f.Type());
    std::string problem = DecodeMember(f.go_name, f.Type(), f.address(target), v);
    if (!problem.empty()) problems.push_back("* " + problem);
  }
  if (problems.empty()) return nullptr;
  // Sorting makes the message independent of the order in which the fields are described.
  std::sort(problems.begin(), problems.end());
  return lang::NewError(lang::Sprintf("%d error(s) decoding:\n\n%s", problems.size(), util::JoinArray(problems, "\n")));
}

lang::Result<lang::Map> parseToNestedMap(const URLValues& args) {
  lang::Value root = lang::Value::NewMap();
  for (const auto& [key, values] : args) {
    if (!key.starts_with("agg")) continue;
    std::vector<std::string> parts = KeyParts(key);
    // The prefix test above also lets "aggs[t]" through; its first part is "aggs", so it is
    // dropped here. A bare "agg" has one part and names nothing.
    if (parts.empty() || parts[0] != "agg" || parts.size() < 2) continue;
    lang::Map* current = &root.MutableMap();
    // Stops before the last part, which is the leaf's key: agg[a][terms][field] steps through "a"
    // and "terms" and then stores "field".
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      auto it = current->find(parts[i]);
      if (it == current->end()) {
        it = current->emplace(parts[i], lang::Value::NewMap()).first;
      } else if (!it->second.IsMapLike()) {
        // Keys arrive sorted, so agg[a][terms] is stored before agg[a][terms][field], which then
        // finds text where it needs a map.
        return lang::Fail(lang::Errorf("structure conflict in key '%s' at part '%s'", key, parts[i]));
      }
      current = &it->second.MutableMap();
    }
    (*current)[parts.back()] = lang::Value(values.empty() ? std::string() : values.front());
  }
  return root.AsMap();
}

lang::Result<AggregationMap> buildAggregationsFromMap(const lang::Map& tree) {
  AggregationMap result;
  for (const auto& [name, value] : tree) {
    if (!value.IsMapLike()) return lang::Fail(lang::Errorf("aggregation '%s' has invalid format", name));
    const lang::Map& body = value.AsMap();
    auto agg = BuildOne(name, body);
    if (!agg) return lang::Fail(agg.error());
    if (!*agg) continue;  // no kind: skipped with its sub-aggregations
    // Children are looked up only for a body that named a kind. An "aggs" entry that is not a map
    // is passed over.
    if (auto it = body.find("aggs"); it != body.end() && it->second.IsMapLike()) {
      auto nested = buildAggregationsFromMap(it->second.AsMap());
      if (!nested) {
        return lang::Fail(lang::Errorf("failed to build nested aggregations for '%s': %w", name, nested.error()));
      }
      for (auto& [sub_name, sub] : *nested) (*agg)->AddNested(sub_name, sub);
    }
    result[name] = std::move(*agg);
  }
  return result;
}

lang::Result<AggregationMap> ParseAggregationsFromQuery(const URLValues& args) {
  auto tree = parseToNestedMap(args);
  if (!tree) return lang::Fail(lang::Errorf("failed to parse URL values to nested map: %w", tree.error()));
  return buildAggregationsFromMap(*tree);
}

// The fields listed here are the ones decodeWithHooks can fill. NestedAggs and Params are left
// out, so input cannot set them.
DESCRIBE_RECORD(TermsAggregation, NO_BASES, (Field, ""), (Include, ""), (Size, ""));

DESCRIBE_RECORD(MetricAggregation, NO_BASES, (Type, ""), (Field, ""));

// Matching ignores case but nothing else: "timezone" sets TimeZone, "time_zone" does not.
DESCRIBE_RECORD(DateHistogramAggregation, NO_BASES,
  (Field, ""), (Interval, ""), (Format, ""), (TimeZone, ""), (IntervalField, ""));

DESCRIBE_RECORD(PercentilesAggregation, NO_BASES, (Field, ""), (Percents, ""));

// BuildOne has no key for this record or the three below, so URL arguments do not produce them.
DESCRIBE_RECORD(PipelineAggregation, NO_BASES, (Type, ""), (BucketsPath, ""));

DESCRIBE_RECORD(DerivativeAggregation, NO_BASES, (BucketsPath, R"(json:"buckets_path")"));

DESCRIBE_RECORD(FilterAggregation, NO_BASES, (Query, R"(json:"query")"));

DESCRIBE_RECORD(DateRangeAggregation, NO_BASES,
  (Field,    R"(json:"field")"),
  (TimeZone, R"(json:"time_zone,omitempty")"),
  (Format,   R"(json:"format,omitempty")"),
  (Ranges,   R"(json:"ranges")"));

}  // namespace framework::core::orm
