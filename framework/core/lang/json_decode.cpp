// JSON text -> typed object straight from simdjson's On-Demand iteration:
// records, vectors, maps and pointers are filled through their TypeInfo as
// the text is read, and only members typed Value (and the rare kinds that
// go through a Value anyway) get Values. The result must be the one the
// Value path (Parse, then the Value into the object; json.cpp) gives, so
// this path decides only the plain case: a text simdjson accepts whole, with
// no type error and no two keys of one object landing on the same member.
// Anything else (a syntax error found half-way, a type error, duplicate or
// case-folded keys, whose outcome depends on the order the Value path
// applies them in) puts the object back as it was, from a copy taken
// before, and leaves the decode to the Value path.
//
// The copy covers what the object owns. A std::shared_ptr that is already
// present points at an object shared with others, which the copy does not
// cover: decoding into one is left to the Value path too. Custom types are
// assumed to keep their state inside the object (their from_value replaces
// it), as every one in the tree does.
#include <algorithm>
#include <cstring>
#include <string>

#include "framework/core/lang/json.h"
#include "framework/core/lang/json_internal.h"
#include "framework/core/lang/json_parser_internal.h"
#include "framework/core/lang/node_region.h"

namespace framework::core::lang::json::internal {

namespace {

class DirectDecoder {
 public:
  DirectDecoder(BuildScratch& scratch, const ondemand::parser& parser) : values_(scratch, parser) {}

  // False when the Value path must decide (see the file comment).
  bool Decode(ondemand::value v, void* object, const TypeInfo& t, int depth) {
    if (depth > Builder::kMaxDepth) return false;
    switch (t.repr) {
      case Repr::Value: return values_.Build(v, *static_cast<Value*>(object), depth);
      case Repr::Record: return IsType(v, ondemand::json_type::object) ? Record(v, object, t, depth)
                                                                         : ThroughValue(v, object, t, depth);
      case Repr::Vector: return IsType(v, ondemand::json_type::array) ? Vector(v, object, t, depth)
                                                                        : ThroughValue(v, object, t, depth);
      case Repr::Map: return IsType(v, ondemand::json_type::object) ? Map(v, object, t, depth)
                                                                      : ThroughValue(v, object, t, depth);
      case Repr::Optional:
      case Repr::SharedPtr: {
        if (IsType(v, ondemand::json_type::null)) return ThroughValue(v, object, t, depth);
        if (t.repr == Repr::SharedPtr && t.present(object)) return false;
        void* elem = t.ensure(object);
        return elem && Decode(v, elem, *t.elem, depth);
      }
      case Repr::String:
        if (IsType(v, ondemand::json_type::string)) {
          std::string_view s;
          if (v.get_string().get(s)) return false;
          static_cast<std::string*>(object)->assign(s);
          return true;
        }
        return ThroughValue(v, object, t, depth);
      default: return ThroughValue(v, object, t, depth);
    }
  }

 private:
  static bool IsType(ondemand::value v, ondemand::json_type want) {
    ondemand::json_type type;
    return !v.type().get(type) && type == want;
  }

  // Scalars, nulls, custom types, bytes, times and mismatched kinds: the
  // member's Value is built and decoded by the Value path's own code.
  bool ThroughValue(ondemand::value v, void* object, const TypeInfo& t, int depth) {
    Value x;
    return values_.Build(v, x, depth) && !lang::internal::DecodeInto(object, t, x);
  }

  bool Record(ondemand::value v, void* object, const TypeInfo& t, int depth) {
    ondemand::object obj;
    if (v.get_object().get(obj)) return false;
    const JsonPlan& plan = PlanOf(*t.record);
    // One bit per field of the plan: a second key for a field needs the
    // Value path's order.
    const size_t base = seen_.size();
    seen_.resize(base + (plan.fields.size() + 63) / 64, 0);
    for (auto member : obj) {
      ondemand::field f;
      std::string_view key;
      if (std::move(member).get(f) || f.unescaped_key().get(key)) return false;
      const JsonField* field = plan.Find(key);
      void* addr = nullptr;
      if (field) {
        const size_t i = static_cast<size_t>(field - plan.fields.data());
        uint64_t& word = seen_[base + i / 64];
        if (word & (uint64_t{1} << (i % 64))) return false;
        word |= uint64_t{1} << (i % 64);
        if (!MemberAddress(*field, object, addr)) return false;
      }
      if (!addr) {
        if (!values_.Skip(f.value(), depth + 1)) return false;
        continue;
      }
      if (field->quoted) {
        Value x;
        if (!values_.Build(f.value(), x, depth + 1) || DecodeQuoted(addr, *field->type, x)) return false;
        continue;
      }
      if (!Decode(f.value(), addr, *field->type, depth + 1)) return false;
    }
    seen_.resize(base);
    return true;
  }

  // JsonField::Address(object, true), refusing an embedded std::shared_ptr
  // that is already present (see the file comment). `addr` stays null for
  // an embedded pointer that cannot be made.
  static bool MemberAddress(const JsonField& f, void* object, void*& addr) {
    for (const PathStep& s : f.path) {
      object = s.address(object);
      if (s.pointer) {
        if (s.pointer->repr == Repr::SharedPtr && s.pointer->present(object)) return false;
        object = s.pointer->ensure(object);
        if (!object) return true;
      }
    }
    addr = f.field->address(object);
    return true;
  }

  // Elements are decoded into the existing ones, as the Value path does
  // after resizing the vector to the list's length.
  bool Vector(ondemand::value v, void* object, const TypeInfo& t, int depth) {
    ondemand::array arr;
    if (v.get_array().get(arr)) return false;
    // Near the root (the hits of a search reply) the list is counted and the
    // vector made its length at once: growing it an element at a time moves
    // every element at each step and asks malloc for ever larger blocks.
    if (depth < Builder::kCountDepth) {
      size_t count = 0;
      if (arr.count_elements().get(count)) return false;
      if (count > t.size(object)) t.resize(object, count);
    }
    size_t n = 0;
    for (auto element : arr) {
      ondemand::value x;
      if (std::move(element).get(x)) return false;
      if (n >= t.size(object)) {
        t.resize(object, n + 1);
        if (n >= t.size(object)) return false;  // elements that cannot be made
      }
      if (!Decode(x, t.at(object, n), *t.elem, depth + 1)) return false;
      ++n;
    }
    if (t.size(object) != n) t.resize(object, n);
    return true;
  }

  bool Map(ondemand::value v, void* object, const TypeInfo& t, int depth) {
    ondemand::object obj;
    if (v.get_object().get(obj)) return false;
    if (&t == &TypeOf<lang::Map>()) return ValueMap(obj, *static_cast<lang::Map*>(object), depth);
    // The last of duplicate keys wins in the Value path; decoding each in
    // turn gives the same only for members typed Value, so other maps note
    // their keys and leave duplicates to the Value path.
    const bool note_keys = t.elem->repr != Repr::Value;
    const size_t base = keys_.size();
    std::string key_text;
    for (auto member : obj) {
      ondemand::field f;
      std::string_view key;
      if (std::move(member).get(f) || f.unescaped_key().get(key)) return false;
      key_text.assign(key);
      if (!Decode(f.value(), t.emplace(object, key_text), *t.elem, depth + 1)) return false;
      if (note_keys) keys_.push_back(key);
    }
    if (keys_.size() - base > 1) {
      std::sort(keys_.begin() + static_cast<ptrdiff_t>(base), keys_.end());
      if (std::adjacent_find(keys_.begin() + static_cast<ptrdiff_t>(base), keys_.end()) != keys_.end()) return false;
    }
    keys_.resize(base);
    return true;
  }

  // map[string]interface{}, the form of every `_source`: built in place.
  bool ValueMap(ondemand::object obj, lang::Map& m, int depth) {
    if (m.empty()) return values_.BuildMembers(obj, m, depth);
    lang::Map decoded;
    if (!values_.BuildMembers(obj, decoded, depth)) return false;
    for (auto& [k, e] : decoded) m.insert_or_assign(k, std::move(e));
    return true;
  }

  Builder values_;
  std::vector<uint64_t> seen_;          // fields already set, per record being decoded
  std::vector<std::string_view> keys_;  // keys of the maps being decoded
};

}  // namespace

bool DecodeDirect(std::string_view text, void* object, const TypeInfo& type) {
  if (text.empty() || HasBom(text) || !type.clone || !type.assign) return false;
  NodeRegion region(text.size());
  ParserLease lease(text.size());
  ondemand::document doc;
  if (!lease.slot().Start(text, doc)) return false;
  ondemand::json_type root_type;
  if (doc.type().get(root_type) ||
      (root_type != ondemand::json_type::object && root_type != ondemand::json_type::array)) {
    return false;  // the Value path reads scalars with Go's scanner
  }
  ondemand::value root;
  if (doc.get_value().get(root)) return false;
  std::shared_ptr<void> before = type.clone(object);
  DirectDecoder decoder(lease.slot().scratch, lease.slot().parser);
  if (decoder.Decode(root, object, type, 0) && AtEnd(doc)) return true;
  type.assign(object, before.get());
  return false;
}

}  // namespace framework::core::lang::json::internal
