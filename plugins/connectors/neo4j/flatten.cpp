// Rows from records, values between Bolt and documents, parameter copies.
#include <chrono>
#include <limits>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "plugins/connectors/neo4j/neo4j.h"

namespace plugins::connectors::neo4j {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

lang::Time Instant(int64_t seconds, int64_t nanos) {
  using namespace std::chrono;
  return lang::Time(duration_cast<lang::Time::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

// "15:04:05.999999999" with the fraction's trailing zeros dropped.
std::string ClockText(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  const int64_t secs = nanos / kNanosPerSecond;
  std::string out = lang::Sprintf("%02d:%02d:%02d", secs / 3600 % 24, secs / 60 % 60, secs % 60);
  if (int64_t frac = nanos % kNanosPerSecond) {
    std::string digits = lang::Sprintf("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

std::string OffsetText(int64_t offset) {
  if (offset == 0) return "Z";
  const int64_t a = offset < 0 ? -offset : offset;
  return lang::Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", a / 3600, a / 60 % 60);
}

lang::Map PropsOf(const bolt::Map& props) {
  lang::Map out;
  for (const auto& [k, v] : props) out[k] = ToValue(v);
  return out;
}

lang::Value StringList(const std::vector<std::string>& items) {
  lang::List out;
  for (const std::string& s : items) out.emplace_back(s);
  return lang::Value::TypedList(std::move(out), lang::Kind::String);
}

lang::Value NodeValue(const bolt::Node& n) {
  return lang::Value(lang::Map{{"Id", lang::Value::Int64(n.Id)},
                               {"ElementId", lang::Value(n.ElementId)},
                               {"Labels", StringList(n.Labels)},
                               {"Props", lang::Value(PropsOf(n.Props))}});
}

lang::Value RelationshipValue(const bolt::Relationship& r) {
  return lang::Value(lang::Map{{"Id", lang::Value::Int64(r.Id)},
                               {"ElementId", lang::Value(r.ElementId)},
                               {"StartId", lang::Value::Int64(r.StartId)},
                               {"StartElementId", lang::Value(r.StartElementId)},
                               {"EndId", lang::Value::Int64(r.EndId)},
                               {"EndElementId", lang::Value(r.EndElementId)},
                               {"Type", lang::Value(r.Type)},
                               {"Props", lang::Value(PropsOf(r.Props))}});
}

bool HoldsSecret(std::string_view name) {
  const std::string lower = lang::ToLowerASCII(name);
  for (std::string_view word : {"password", "token", "secret", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

lang::Value ToValue(const bolt::Value& value) {
  return std::visit(
      [](const auto& x) -> lang::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return lang::Value();
        } else if constexpr (std::is_same_v<T, bool>) {
          return lang::Value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return lang::Value::Int64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return lang::Value::Float64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return lang::Value(x);
        } else if constexpr (std::is_same_v<T, bolt::Bytes>) {
          return lang::Value::Bytes(x.data);
        } else if constexpr (std::is_same_v<T, bolt::List>) {
          lang::List out;
          for (const bolt::Value& item : x) out.push_back(ToValue(item));
          return lang::Value(std::move(out));
        } else if constexpr (std::is_same_v<T, bolt::Map>) {
          return lang::Value(PropsOf(x));
        } else if constexpr (std::is_same_v<T, bolt::Node>) {
          return NodeValue(x);
        } else if constexpr (std::is_same_v<T, bolt::Relationship>) {
          return RelationshipValue(x);
        } else if constexpr (std::is_same_v<T, bolt::UnboundRelationship>) {
          return lang::Value(lang::Map{{"Id", lang::Value::Int64(x.Id)},
                                       {"ElementId", lang::Value(x.ElementId)},
                                       {"Type", lang::Value(x.Type)},
                                       {"Props", lang::Value(PropsOf(x.Props))}});
        } else if constexpr (std::is_same_v<T, bolt::Path>) {
          lang::List nodes, rels;
          for (const bolt::Node& n : x.Nodes) nodes.push_back(NodeValue(n));
          for (const bolt::Relationship& r : x.Relationships) rels.push_back(RelationshipValue(r));
          return lang::Value(
              lang::Map{{"Nodes", lang::Value(std::move(nodes))}, {"Relationships", lang::Value(std::move(rels))}});
        } else if constexpr (std::is_same_v<T, bolt::Date>) {
          return lang::Value(Instant(x.Days * 86400, 0));
        } else if constexpr (std::is_same_v<T, bolt::Time>) {
          return lang::Value(ClockText(x.Nanos) + OffsetText(x.TzOffsetSeconds));
        } else if constexpr (std::is_same_v<T, bolt::LocalTime>) {
          return lang::Value(ClockText(x.Nanos));
        } else if constexpr (std::is_same_v<T, bolt::DateTime>) {
          return lang::Value::TimeIn(Instant(x.Seconds, x.Nanos), static_cast<int32_t>(x.TzOffsetSeconds));
        } else if constexpr (std::is_same_v<T, bolt::DateTimeZoneId>) {
          return lang::Value(Instant(x.Seconds, x.Nanos));
        } else if constexpr (std::is_same_v<T, bolt::LocalDateTime>) {
          return lang::Value(Instant(x.Seconds, x.Nanos));
        } else if constexpr (std::is_same_v<T, bolt::Duration>) {
          return lang::Value(lang::Sprintf("P%dM%dDT%d.%09dS", x.Months, x.Days, x.Seconds, x.Nanos));
        } else if constexpr (std::is_same_v<T, bolt::Point2D>) {
          return lang::Value(lang::Map{{"SpatialRefId", lang::Value::Int64(x.SpatialRefId)},
                                       {"X", lang::Value::Float64(x.X)},
                                       {"Y", lang::Value::Float64(x.Y)}});
        } else if constexpr (std::is_same_v<T, bolt::Point3D>) {
          return lang::Value(lang::Map{{"SpatialRefId", lang::Value::Int64(x.SpatialRefId)},
                                       {"X", lang::Value::Float64(x.X)},
                                       {"Y", lang::Value::Float64(x.Y)},
                                       {"Z", lang::Value::Float64(x.Z)}});
        } else {
          lang::List fields;
          for (const bolt::Value& f : x.Fields) fields.push_back(ToValue(f));
          return lang::Value(
              lang::Map{{"Tag", lang::Value::Int64(x.Tag)}, {"Fields", lang::Value(std::move(fields))}});
        }
      },
      value.v);
}

bolt::Value ToBolt(const lang::Value& value) {
  if (value.IsNull()) return bolt::Value();
  if (value.IsBool()) return bolt::Value(value.AsBool());
  if (value.IsSignedInt()) return bolt::Value(static_cast<int64_t>(value.AsInt()));
  if (value.IsUnsignedInt()) {
    const uint64_t u = value.AsUint();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bolt::Value(static_cast<int64_t>(u));
    return bolt::Value(static_cast<double>(u));
  }
  if (value.kind() == lang::Kind::Number) {
    const std::string_view digits = value.NumberText();
    int64_t i = 0;
    if (digits.find_first_of(".eE") == std::string_view::npos && value.NumberToInt64(i)) return bolt::Value(i);
    return bolt::Value(value.AsFloat());
  }
  if (value.IsFloat()) return bolt::Value(value.AsFloat());
  if (value.IsString()) return bolt::Value(value.AsString());
  if (value.IsBytes()) return bolt::Value(bolt::Bytes{value.AsString()});
  if (value.kind() == lang::Kind::Time) {
    const auto since = value.AsTime().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    int64_t secs = ns / kNanosPerSecond, frac = ns % kNanosPerSecond;
    if (frac < 0) {
      frac += kNanosPerSecond;
      --secs;
    }
    return bolt::Value(bolt::DateTime{secs, frac, value.TimeOffset()});
  }
  if (value.IsList()) {
    bolt::List out;
    for (const lang::Value& item : value.AsList()) out.push_back(ToBolt(item));
    return bolt::Value(std::move(out));
  }
  if (value.IsMapLike()) {
    bolt::Map out;
    for (const auto& [k, v] : value.AsMap()) out[k] = ToBolt(v);
    return bolt::Value(std::move(out));
  }
  return bolt::Value(lang::Sprint(value));
}

void flattenValue(lang::Map& row, const std::string& key, const bolt::Value& value) {
  if (const bolt::Node* n = value.As<bolt::Node>()) {
    row[key] = lang::Value(PropsOf(n->Props));
    for (const auto& [k, v] : n->Props) flattenValue(row, lang::Sprintf("%s.%s", key, k), v);
    row[lang::Sprintf("%s.element_id", key)] = lang::Value(n->ElementId);
    if (!n->Labels.empty()) row[lang::Sprintf("%s.labels", key)] = StringList(n->Labels);
    return;
  }
  if (const bolt::Relationship* r = value.As<bolt::Relationship>()) {
    row[key] = lang::Value(PropsOf(r->Props));
    for (const auto& [k, v] : r->Props) flattenValue(row, lang::Sprintf("%s.%s", key, k), v);
    row[lang::Sprintf("%s.element_id", key)] = lang::Value(r->ElementId);
    row[lang::Sprintf("%s.start_element_id", key)] = lang::Value(r->StartElementId);
    row[lang::Sprintf("%s.end_element_id", key)] = lang::Value(r->EndElementId);
    row[lang::Sprintf("%s.type", key)] = lang::Value(r->Type);
    return;
  }
  if (const bolt::Path* p = value.As<bolt::Path>()) {
    row[key] = ToValue(value);
    for (size_t i = 0; i < p->Nodes.size(); ++i) {
      flattenValue(row, lang::Sprintf("%s.nodes[%d]", key, i), bolt::Value(p->Nodes[i]));
    }
    for (size_t j = 0; j < p->Relationships.size(); ++j) {
      flattenValue(row, lang::Sprintf("%s.relationships[%d]", key, j), bolt::Value(p->Relationships[j]));
    }
    return;
  }
  if (const bolt::Map* m = value.As<bolt::Map>()) {
    row[key] = ToValue(value);
    for (const auto& [k, v] : *m) flattenValue(row, lang::Sprintf("%s.%s", key, k), v);
    return;
  }
  if (const bolt::List* l = value.As<bolt::List>()) {
    row[key] = ToValue(value);
    for (size_t i = 0; i < l->size(); ++i) flattenValue(row, lang::Sprintf("%s[%d]", key, i), (*l)[i]);
    return;
  }
  row[key] = ToValue(value);
}

lang::Map recordToMap(const bolt::Record& record) {
  lang::Map row;
  for (size_t i = 0; i < record.Keys.size() && i < record.Values.size(); ++i) {
    flattenValue(row, record.Keys[i], record.Values[i]);
  }
  return row;
}

lang::Map cloneParameters(const lang::Map& parameters) { return lang::Map(parameters); }

lang::Map paramsForLogging(const lang::Map& parameters) {
  lang::Map out = cloneParameters(parameters);
  for (auto& [name, value] : out) {
    if (HoldsSecret(name)) value = lang::Value("***");
  }
  return out;
}

}  // namespace plugins::connectors::neo4j
