/*
 * Walks two dynamic values in step and collects the changes between them. DiffTwoObject turns null
 * arguments into absent ones and starts Differ::Diff, which picks a comparison by kind and recurs
 * through DiffMap, DiffList and DiffRecord. All levels share one path vector: a step pushes its
 * key, index or name before descending and pops it afterwards, and Add copies the path as it
 * stands, so pushes and pops must stay balanced. A value present on one side only goes to Whole,
 * where the interface flag passed down decides between one change and one per map entry.
 */
#include "framework/core/util/object_diff.h"

#include <set>
#include <utility>

namespace framework::core::util {
namespace {

using Path = std::vector<std::string>;

// The kind classes that decide whether two values are "of the same type":
// a decoded JSON number is a float64, a duration an int64, bytes a list and
// a MapStr a map, as their Go kinds are.
lang::Kind DiffKind(const lang::Value& v) {
  switch (v.kind()) {
    case lang::Kind::Number: return lang::Kind::Float64;
    case lang::Kind::Duration: return lang::Kind::Int64;
    case lang::Kind::Bytes: return lang::Kind::List;
    case lang::Kind::MapStr: return lang::Kind::Map;
    default: return v.kind();
  }
}

// Entries of map[string]interface{} / MapStr and elements of []interface{}
// sit behind an interface: created or deleted as whole values.
bool HoldsInterfaces(const lang::Value& container) { return container.elem_kind() == lang::Kind::Null; }

// Bytes compare as the list of their octets.
lang::Value AsOctets(const lang::Value& v) {
  // The bytes "ab" become the list [97, 98], so going to "ac" is reported as an update at index 1
  // and not as a change of the whole value.
  if (!v.IsBytes()) return v;
  lang::List items;
  for (unsigned char c : v.AsString()) items.push_back(lang::Value::Uint8(c));
  return lang::Value::TypedList(std::move(items), lang::Kind::Uint8);
}

class Differ {
 public:
  std::vector<Change> changes;

  void Diff(Path& path, const lang::Value* a, const lang::Value* b, bool behind_interface) {
    if (a == nullptr && b == nullptr) return;
    // A null pointer means there is no value on that side, whereas a Value holding null is
    // present: {"a":null} to {"a":5} is an update of "a", not a create.
    if (a == nullptr) return Whole(kChangeCreate, path, *b, behind_interface);
    if (b == nullptr) return Whole(kChangeDelete, path, *a, behind_interface);
    if (a->IsNull() || b->IsNull()) {
      if (!(a->IsNull() && b->IsNull())) Add(kChangeUpdate, path, *a, *b);
      return;
    }
    // Past this check both sides share a kind class, so the accessor picked by the kind of a also
    // fits b.
    if (DiffKind(*a) != DiffKind(*b)) return Add(kChangeUpdate, path, *a, *b);
    switch (DiffKind(*a)) {
      case lang::Kind::Bool:
        if (a->AsBool() != b->AsBool()) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::Int:
      case lang::Kind::Int8:
      case lang::Kind::Int16:
      case lang::Kind::Int32:
      case lang::Kind::Int64:
        if (IntOf(*a) != IntOf(*b)) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::Uint:
      case lang::Kind::Uint8:
      case lang::Kind::Uint16:
      case lang::Kind::Uint32:
      case lang::Kind::Uint64:
        if (a->AsUint() != b->AsUint()) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::Float32:
      case lang::Kind::Float64:
        if (a->AsFloat() != b->AsFloat()) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::String:
        if (a->AsString() != b->AsString()) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::Time:
        if (a->AsTime() != b->AsTime()) Add(kChangeUpdate, path, *a, *b);
        return;
      case lang::Kind::Map:
        return DiffMap(path, *a, *b);
      case lang::Kind::List:
        // The converted lists are temporaries that live until DiffList returns, which covers the
        // element pointers it takes into them.
        return DiffList(path, AsOctets(*a), AsOctets(*b));
      case lang::Kind::Record:
        // DiffRecord reads both objects through one descriptor, so it may only run when both
        // records share it.
        if (a->record_info() != b->record_info()) return Add(kChangeUpdate, path, *a, *b);
        return DiffRecord(path, *a->record_info(), a->record_object(), b->record_object());
      case lang::Kind::Native:
        if (a->native_object() != b->native_object()) Add(kChangeUpdate, path, *a, *b);
        return;
      default:
        if (!(*a == *b)) Add(kChangeUpdate, path, *a, *b);
        return;
    }
  }

 private:
  // A Duration falls in the Int64 class, so either side may be one; both are brought to a plain
  // count, with durations in nanoseconds.
  static int64_t IntOf(const lang::Value& v) {
    return v.kind() == lang::Kind::Duration ? v.AsDuration().Nanoseconds() : v.AsInt();
  }

  void Add(std::string_view type, const Path& path, lang::Value from, lang::Value to) {
    changes.push_back(Change{std::string(type), path, std::move(from), std::move(to)});
  }

  // A value present on one side only. A map that is not itself behind an
  // interface reports each of its entries; anything else is one change.
  void Whole(std::string_view type, Path& path, const lang::Value& v, bool behind_interface) {
    // For a decoded {"a":1,"b":{"c":2}} with nothing before, the outer map is opened, but its
    // entries sit behind an interface, so "b" is one create holding {"c":2}. An empty map that is
    // opened here yields no change.
    if (!behind_interface && (v.kind() == lang::Kind::Map || v.IsMapStr())) {
      bool entries_behind_interface = HoldsInterfaces(v);
      for (const auto& [key, entry] : v.AsMap()) {
        path.push_back(key);
        Whole(type, path, entry, entries_behind_interface);
        path.pop_back();
      }
      return;
    }
    if (type == kChangeCreate) {
      Add(type, path, lang::Value(), v);
    } else {
      Add(type, path, v, lang::Value());
    }
  }

  void DiffMap(Path& path, const lang::Value& a, const lang::Value& b) {
    const lang::Map& ma = a.AsMap();
    const lang::Map& mb = b.AsMap();
    for (const auto& [key, va] : ma) {
      path.push_back(key);
      // The flag matters only when b lacks the key; the value reported is then a's, so a's element
      // type decides.
      Diff(path, &va, b.Find(key), HoldsInterfaces(a));
      path.pop_back();
    }
    for (const auto& [key, vb] : mb) {
      // Shared keys were compared in the first loop; without this skip they would be reported
      // again as creates.
      if (ma.contains(key)) continue;
      path.push_back(key);
      Diff(path, nullptr, &vb, HoldsInterfaces(b));
      path.pop_back();
    }
  }

  // Lists as collections: each element looks for an equal, unused partner
  // on the other side; the unmatched ones are compared by position.
  void DiffList(Path& path, const lang::Value& a, const lang::Value& b) {
    const lang::List& la = a.AsList();
    const lang::List& lb = b.AsList();
    // From [1,2,3] to [3,1,4,5], missing_a is {1} and missing_b is {2,3}: the result is a delete
    // at "1" and creates at "2" and "3". The 2 and the 4 are not paired, because their positions
    // differ.
    std::vector<size_t> missing_a = Unmatched(la, lb);
    std::vector<size_t> missing_b = Unmatched(lb, la);
    if (missing_a.empty() && missing_b.empty()) return;
    std::vector<size_t> order = missing_a;
    std::set<size_t> seen(missing_a.begin(), missing_a.end());
    std::set<size_t> in_a(missing_a.begin(), missing_a.end());
    std::set<size_t> in_b(missing_b.begin(), missing_b.end());
    for (size_t j : missing_b) {
      if (seen.insert(j).second) order.push_back(j);
    }
    for (size_t i : order) {
      // An index whose element found a partner elsewhere counts as absent on that side, even
      // though the list has an element there.
      const lang::Value* ea = in_a.contains(i) ? &la[i] : nullptr;
      const lang::Value* eb = in_b.contains(i) ? &lb[i] : nullptr;
      path.push_back(std::to_string(i));
      Diff(path, ea, eb, ea != nullptr ? HoldsInterfaces(a) : HoldsInterfaces(b));
      path.pop_back();
    }
  }

  // Marks each partner as used, so duplicates count: for [1,1] against [1] the first 1 takes the
  // only partner and index 1 is left over. It reports leftovers of `from` only, which is why
  // DiffList calls it in both directions.
  static std::vector<size_t> Unmatched(const lang::List& from, const lang::List& in) {
    std::vector<bool> used(in.size(), false);
    std::vector<size_t> missing;
    for (size_t i = 0; i < from.size(); ++i) {
      bool found = false;
      for (size_t j = 0; j < in.size(); ++j) {
        if (!used[j] && from[i] == in[j]) {
          used[j] = true;
          found = true;
          break;
        }
      }
      if (!found) missing.push_back(i);
    }
    return missing;
  }

  void DiffRecord(Path& path, const lang::RecordInfo& info, void* a, void* b) {
    for (const lang::BaseInfo& base : info.bases) {
      path.push_back(base.info->name);
      DiffRecord(path, *base.info, base.address(a), base.address(b));
      path.pop_back();
    }
    for (const lang::FieldInfo& field : info.fields) {
      const lang::TypeInfo& t = field.Type();
      // Both sides have the field, so neither pointer is null and the flag passed below is not
      // consulted; a field holding null is compared as a null value.
      lang::Value va = t.to_value(field.address(a));
      lang::Value vb = t.to_value(field.address(b));
      path.push_back(field.go_name);
      Diff(path, &va, &vb, false);
      path.pop_back();
    }
  }
};

}  // namespace

lang::Result<std::vector<Change>> DiffTwoObject(const lang::Value& a, const lang::Value& b) {
  Differ d;
  Path path;
  // Values passed in directly are not behind an interface; null means "no value".
  d.Diff(path, a.IsNull() ? nullptr : &a, b.IsNull() ? nullptr : &b, false);
  return std::move(d.changes);
}

DESCRIBE_RECORD(Change, NO_BASES,
  (Type, R"(json:"type")"),
  (Path, R"(json:"path")"),
  (From, R"(json:"from")"),
  (To,   R"(json:"to")"));

}  // namespace framework::core::util
