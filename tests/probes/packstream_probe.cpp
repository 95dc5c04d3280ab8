// packstream_probe: the PackStream codec of the Bolt client.
//
//   packstream_probe decode HEX     the values HEX holds, one JSON line each
//   packstream_probe encode JSON    the encoding of the value, as hex ("C0 01 ...")
//
// Values in JSON: plain JSON (integral numbers are integers), and one-key
// maps for the rest, graph values as in the Bolt stand-in's fixtures and
// temporal values by their wire fields:
// {"$node": {"id", "element_id", "labels", "properties"}}, {"$rel": {"id",
// "element_id", "start_id", "start_element_id", "end_id", "end_element_id",
// "type", "properties"}}, {"$path": {"nodes", "relationships"}},
// {"$date": days}, {"$datetime": {"seconds", "nanos", "offset"}},
// {"$datetimezone": {"seconds", "nanos", "zone"}}, {"$localdatetime":
// {"seconds", "nanos"}}, {"$time": {"nanos", "offset"}}, {"$localtime":
// nanos}, {"$duration": {"months", "days", "seconds", "nanos"}}, {"$point":
// {"srid", "x", "y"[, "z"]}}, {"$bytes": "hex"}, {"$float": number},
// {"$struct": {"tag", "fields"}}. Decoding writes the same forms.
// A failure prints the codec's error and exits 1; a usage error exits 2.
#include <cctype>
#include <iostream>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/lang/value.h"
#include "framework/lib/bolt/packstream.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: packstream_probe decode HEX | encode JSON\n";

namespace {

namespace bolt = framework::lib::bolt;
namespace lang = framework::core::lang;

// Writes to stderr so that stdout holds only results and codec errors, and returns the exit code
// so that main can end with `return Usage()`.
int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

// Splits each byte into two nibbles that index the digit table: 0xC1 gives 0xC1 >> 4 = 12, 'C',
// and 0xC1 & 15 = 1, '1'. Empty input gives empty text.
std::string ToHex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned here: as a signed char, 0xC0 would be negative and the shift would
  // give an index before the table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads what ToHex writes, but spacing is free: "C0 01", "C001" and "c0 0 1" all give the same two
// bytes. Any other character or an odd number of digits returns false before `out` is touched. The
// bytes are appended to `out`, so callers pass an empty string. Empty text succeeds with no bytes.
bool FromHex(std::string_view hex, std::string* out) {
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  if (digits.size() % 2 != 0) return false;
  // Only hex digits are left at this point, in pairs, so std::stoi cannot throw and its result
  // stays within 0 to 255.
  for (size_t i = 0; i < digits.size(); i += 2) out->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

lang::Value I(int64_t v) { return lang::Value::Int64(v); }
// Builds the one-key wrapper that Reader::Read recognises by its size of one and the leading "$"
// of its key.
lang::Value One(const char* key, lang::Value v) { return lang::Value(lang::Map{{key, std::move(v)}}); }

// Declared ahead because containers nest: Props calls Json for each value, and Json calls Props
// and NodeJson in turn.
lang::Value Json(const bolt::Value& v);

// Serves both the properties of graph values and plain maps, so a property may hold any wrapped
// form.
lang::Value Props(const bolt::Map& m) {
  lang::Map out;
  for (const auto& [k, x] : m) out[k] = Json(x);
  return lang::Value(std::move(out));
}

// Returns the node with its "$node" wrapper. Path elements use this too, and Reader::Read looks
// for the wrapper on each of them.
lang::Value NodeJson(const bolt::Node& n) {
  lang::List labels;
  for (const std::string& l : n.Labels) labels.emplace_back(l);
  return One("$node", lang::Value(lang::Map{{"id", I(n.Id)},
                                             {"element_id", lang::Value(n.ElementId)},
                                             {"labels", lang::Value(std::move(labels))},
                                             {"properties", Props(n.Props)}}));
}

lang::Value RelJson(const bolt::Relationship& r) {
  return One("$rel", lang::Value(lang::Map{{"id", I(r.Id)},
                                            {"element_id", lang::Value(r.ElementId)},
                                            {"start_id", I(r.StartId)},
                                            {"start_element_id", lang::Value(r.StartElementId)},
                                            {"end_id", I(r.EndId)},
                                            {"end_element_id", lang::Value(r.EndElementId)},
                                            {"type", lang::Value(r.Type)},
                                            {"properties", Props(r.Props)}}));
}

// The branch is picked at compile time for each alternative of the variant. The last `else` takes
// every type not named above it and needs `Tag` and `Fields`, so a new alternative without those
// members fails to compile until it gets its own branch.
lang::Value Json(const bolt::Value& value) {
  return std::visit(
      [](const auto& x) -> lang::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return lang::Value();
        } else if constexpr (std::is_same_v<T, bool>) {
          return lang::Value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return I(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // Wrapped so that a float stays a float: Read takes a bare number such as 2 for an
          // integer, while {"$float": 2} comes back as a double.
          return One("$float", lang::Value::Float64(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return lang::Value(x);
        } else if constexpr (std::is_same_v<T, bolt::Bytes>) {
          return One("$bytes", lang::Value(ToHex(x.data)));
        } else if constexpr (std::is_same_v<T, bolt::List>) {
          lang::List out;
          for (const bolt::Value& item : x) out.push_back(Json(item));
          return lang::Value(std::move(out));
        } else if constexpr (std::is_same_v<T, bolt::Map>) {
          return Props(x);
        } else if constexpr (std::is_same_v<T, bolt::Node>) {
          return NodeJson(x);
        } else if constexpr (std::is_same_v<T, bolt::Relationship>) {
          return RelJson(x);
        } else if constexpr (std::is_same_v<T, bolt::UnboundRelationship>) {
          // One more form than the header lists: a relationship without its end nodes. Read
          // accepts it as well.
          return One("$unbound", lang::Value(lang::Map{{"id", I(x.Id)},
                                                        {"element_id", lang::Value(x.ElementId)},
                                                        {"type", lang::Value(x.Type)},
                                                        {"properties", Props(x.Props)}}));
        } else if constexpr (std::is_same_v<T, bolt::Path>) {
          lang::List nodes, rels;
          for (const bolt::Node& n : x.Nodes) nodes.push_back(NodeJson(n));
          for (const bolt::Relationship& r : x.Relationships) rels.push_back(RelJson(r));
          return One("$path", lang::Value(lang::Map{{"nodes", lang::Value(std::move(nodes))},
                                                     {"relationships", lang::Value(std::move(rels))}}));
        } else if constexpr (std::is_same_v<T, bolt::Date>) {
          // The payload is a bare integer, not a map of fields; Read has a special step for such
          // payloads.
          return One("$date", I(x.Days));
        } else if constexpr (std::is_same_v<T, bolt::Time>) {
          return One("$time", lang::Value(lang::Map{{"nanos", I(x.Nanos)}, {"offset", I(x.TzOffsetSeconds)}}));
        } else if constexpr (std::is_same_v<T, bolt::LocalTime>) {
          return One("$localtime", I(x.Nanos));
        } else if constexpr (std::is_same_v<T, bolt::DateTime>) {
          return One("$datetime", lang::Value(lang::Map{
                                      {"seconds", I(x.Seconds)}, {"nanos", I(x.Nanos)}, {"offset", I(x.TzOffsetSeconds)}}));
        } else if constexpr (std::is_same_v<T, bolt::DateTimeZoneId>) {
          return One("$datetimezone", lang::Value(lang::Map{
                                          {"seconds", I(x.Seconds)}, {"nanos", I(x.Nanos)}, {"zone", lang::Value(x.TzId)}}));
        } else if constexpr (std::is_same_v<T, bolt::LocalDateTime>) {
          return One("$localdatetime", lang::Value(lang::Map{{"seconds", I(x.Seconds)}, {"nanos", I(x.Nanos)}}));
        } else if constexpr (std::is_same_v<T, bolt::Duration>) {
          return One("$duration", lang::Value(lang::Map{
                                      {"months", I(x.Months)}, {"days", I(x.Days)}, {"seconds", I(x.Seconds)}, {"nanos", I(x.Nanos)}}));
        } else if constexpr (std::is_same_v<T, bolt::Point2D>) {
          return One("$point", lang::Value(lang::Map{{"srid", I(x.SpatialRefId)},
                                                      {"x", lang::Value::Float64(x.X)},
                                                      {"y", lang::Value::Float64(x.Y)}}));
        } else if constexpr (std::is_same_v<T, bolt::Point3D>) {
          // Both point types share the "$point" key, and the "z" entry alone tells them apart when
          // read back.
          return One("$point", lang::Value(lang::Map{{"srid", I(x.SpatialRefId)},
                                                      {"x", lang::Value::Float64(x.X)},
                                                      {"y", lang::Value::Float64(x.Y)},
                                                      {"z", lang::Value::Float64(x.Z)}}));
        } else {
          lang::List fields;
          for (const bolt::Value& f : x.Fields) fields.push_back(Json(f));
          return One("$struct", lang::Value(lang::Map{{"tag", I(x.Tag)}, {"fields", lang::Value(std::move(fields))}}));
        }
      },
      value.v);
}

// From the JSON form; false for a form it does not know.
struct Reader {
  // Set when some part of the input cannot be converted. Reading goes on after that with a filler
  // value, and a later error replaces an earlier one, so the result of Read counts only if this is
  // still empty at the end.
  std::string err;

  // A missing key gives 0 without an error, so fixtures may leave fields out. A key that is
  // present but holds no int64 also gives 0 but sets `err`; the return value alone does not tell
  // the two apart.
  int64_t Int(const lang::Value& m, const char* key) {
    const lang::Value* v = m.Find(key);
    int64_t out = 0;
    if (v == nullptr) return 0;
    if (v->kind() == lang::Kind::Number && v->NumberToInt64(out)) return out;
    err = std::string("not an integer: ") + key;
    return 0;
  }
  // Unlike Int, this never sets `err`: a missing or non-numeric field reads as 0.
  double Float(const lang::Value& m, const char* key) {
    const lang::Value* v = m.Find(key);
    if (v == nullptr || !(v->IsNumeric() || v->kind() == lang::Kind::Number)) return 0;
    return v->AsFloat();
  }
  // A missing field and one that is not a string both read as empty text, without an error.
  std::string Text(const lang::Value& m, const char* key) {
    const lang::Value* v = m.Find(key);
    return v != nullptr && v->IsString() ? v->AsString() : "";
  }
  // Values go back through Read, so a property such as {"$date": 5} becomes a date, and an error
  // deep inside ends up in the same `err`.
  bolt::Map PropsOf(const lang::Value& m) {
    bolt::Map out;
    if (const lang::Value* p = m.Find("properties"); p != nullptr && p->IsMapLike()) {
      for (const auto& [k, x] : p->AsMap()) out[k] = Read(x);
    }
    return out;
  }
  bolt::Node NodeOf(const lang::Value& m) {
    bolt::Node n{Int(m, "id"), Text(m, "element_id"), {}, PropsOf(m)};
    if (const lang::Value* l = m.Find("labels"); l != nullptr && l->IsList()) {
      // A label that is not a string becomes an empty one, which keeps the number and order of
      // labels.
      for (const lang::Value& x : l->AsList()) n.Labels.push_back(x.IsString() ? x.AsString() : "");
    }
    return n;
  }
  // The values bind by position, and several neighbours share a type. Swapping the start and end
  // ids would still compile and would silently turn the relationship round.
  bolt::Relationship RelOf(const lang::Value& m) {
    return bolt::Relationship{Int(m, "id"),       Text(m, "element_id"),     Int(m, "start_id"),
                              Text(m, "start_element_id"), Int(m, "end_id"), Text(m, "end_element_id"),
                              Text(m, "type"),    PropsOf(m)};
  }

  // Inverse of Json, recursing through lists, maps and wrapped forms. It always returns a value,
  // even on failure, so the caller has to look at `err`.
  bolt::Value Read(const lang::Value& v) {
    if (v.IsNull()) return bolt::Value();
    if (v.IsBool()) return bolt::Value(v.AsBool());
    if (v.kind() == lang::Kind::Number) {
      int64_t i = 0;
      // The spelling decides the type: 3 is an integer, 3.0 and 3e2 are floats. A whole number
      // that does not fit int64 falls through to the float as well.
      if (v.NumberText().find_first_of(".eE") == std::string_view::npos && v.NumberToInt64(i)) return bolt::Value(i);
      return bolt::Value(v.AsFloat());
    }
    if (v.IsString()) return bolt::Value(v.AsString());
    if (v.IsList()) {
      bolt::List out;
      for (const lang::Value& x : v.AsList()) out.push_back(Read(x));
      return bolt::Value(std::move(out));
    }
    if (!v.IsMapLike()) return bolt::Value();
    const lang::Map& m = v.AsMap();
    // Only a map with exactly one key can be a form: {"$date": 5} is a date, {"$date": 5, "a": 1}
    // a plain map. The size test comes first because an empty map has no first entry to look at.
    if (m.size() == 1 && m.begin()->first.starts_with("$")) {
      const std::string& k = m.begin()->first;
      const lang::Value& x = m.begin()->second;
      if (k == "$node") return bolt::Value(NodeOf(x));
      if (k == "$rel") return bolt::Value(RelOf(x));
      if (k == "$unbound") return bolt::Value(bolt::UnboundRelationship{Int(x, "id"), Text(x, "element_id"), Text(x, "type"), PropsOf(x)});
      if (k == "$path") {
        bolt::Path p;
        if (const lang::Value* n = x.Find("nodes"); n != nullptr && n->IsList()) {
          // An element without its "$node" wrapper becomes a default node, so later nodes keep
          // their positions.
          for (const lang::Value& e : n->AsList()) p.Nodes.push_back(e.Find("$node") ? NodeOf(*e.Find("$node")) : bolt::Node{});
        }
        if (const lang::Value* r = x.Find("relationships"); r != nullptr && r->IsList()) {
          for (const lang::Value& e : r->AsList()) p.Relationships.push_back(e.Find("$rel") ? RelOf(*e.Find("$rel")) : bolt::Relationship{});
        }
        return bolt::Value(std::move(p));
      }
      // Int looks its number up by key, so a bare payload is put under "v" to get the same check.
      // A bad one is then reported as "not an integer: v".
      lang::Value wrapped(lang::Map{{"v", x}});
      if (k == "$date") return bolt::Value(bolt::Date{Int(wrapped, "v")});
      if (k == "$localtime") return bolt::Value(bolt::LocalTime{Int(wrapped, "v")});
      if (k == "$float") return bolt::Value(x.AsFloat());
      if (k == "$time") return bolt::Value(bolt::Time{Int(x, "nanos"), Int(x, "offset")});
      if (k == "$datetime") return bolt::Value(bolt::DateTime{Int(x, "seconds"), Int(x, "nanos"), Int(x, "offset")});
      if (k == "$datetimezone") return bolt::Value(bolt::DateTimeZoneId{Int(x, "seconds"), Int(x, "nanos"), Text(x, "zone")});
      if (k == "$localdatetime") return bolt::Value(bolt::LocalDateTime{Int(x, "seconds"), Int(x, "nanos")});
      if (k == "$duration") return bolt::Value(bolt::Duration{Int(x, "months"), Int(x, "days"), Int(x, "seconds"), Int(x, "nanos")});
      if (k == "$point") {
        if (x.Find("z")) return bolt::Value(bolt::Point3D{Int(x, "srid"), Float(x, "x"), Float(x, "y"), Float(x, "z")});
        return bolt::Value(bolt::Point2D{Int(x, "srid"), Float(x, "x"), Float(x, "y")});
      }
      if (k == "$bytes") {
        std::string bytes;
        if (!x.IsString() || !FromHex(x.AsString(), &bytes)) err = "$bytes is no hex text";
        return bolt::Value(bolt::Bytes{bytes});
      }
      if (k == "$struct") {
        // The tag is given as a plain JSON integer, for example 78 for the byte 4E. Fields may be
        // any values, including other wrapped forms.
        bolt::Structure s{static_cast<uint8_t>(Int(x, "tag")), {}};
        if (const lang::Value* f = x.Find("fields"); f != nullptr && f->IsList()) {
          for (const lang::Value& e : f->AsList()) s.Fields.push_back(Read(e));
        }
        return bolt::Value(std::move(s));
      }
      // An unknown "$" key is an error and not a plain map, so a misspelt form does not get
      // encoded as something else.
      err = "unknown form " + k;
      return bolt::Value();
    }
    bolt::Map out;
    for (const auto& [k, x] : m) out[k] = Read(x);
    return bolt::Value(std::move(out));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the count check, since a lone --help would otherwise be a usage error.
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  if (argc != 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "decode") {
    std::string bytes;
    if (!FromHex(argv[2], &bytes)) return Usage();
    bolt::Decoder d(bytes);
    // HEX may hold several values back to back: "C0 01" prints null, then 1. Lines printed before
    // a failing value stay in the output, followed by the error text.
    while (!d.AtEnd()) {
      auto v = d.Next();
      if (!v) {
        std::cout << v.error().Error() << "\n";
        return 1;
      }
      std::cout << *lang::json::Encode(Json(*v)) << "\n";
    }
    return 0;
  }
  if (cmd == "encode") {
    auto parsed = lang::json::Parse(argv[2]);
    if (!parsed) return Usage();
    Reader r;
    bolt::Value v = r.Read(*parsed);
    // Checked before encoding, because `v` may contain zeros or nulls that stand in for what could
    // not be read.
    if (!r.err.empty()) {
      std::cout << r.err << "\n";
      return 1;
    }
    std::string out;
    if (lang::error err = bolt::Encode(out, v)) {
      std::cout << err.Error() << "\n";
      return 1;
    }
    std::cout << ToHex(out) << "\n";
    return 0;
  }
  return Usage();
}
