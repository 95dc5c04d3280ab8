/*
 * Converts a tree of values to PackStream bytes and back, and compares two such trees. Encoding
 * dispatches on the variant held by a value, writes a marker, then its payload, and recurses
 * through lists, maps and structure fields. Decoding runs the other way over one cursor: a marker
 * byte selects the reader, bounds are checked before bytes are taken, and the fields of a
 * structure are decoded generically before its tag gives them a type. Paths need extra work both
 * ways, because the wire keeps signed indices where memory keeps fully bound relationships.
 * Failures come back as error values, and a failed encode can leave earlier bytes in the output.
 */
#include "framework/lib/bolt/packstream.h"

#include <bit>
#include <cstring>

#include "framework/core/errors/errors.h"

namespace framework::lib::bolt {

namespace errors = ::framework::core::errors;

namespace {

// Appends the low `n` bytes of `v`, highest first: 0x012C with n = 2 gives 01 2C. Bytes above the
// low `n` are dropped, so callers pick a width that holds the value.
void PutBig(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A size marker: tiny (high nibble `tiny`) up to 15, else 8/16/32-bit.
void PutSized(std::string& out, size_t n, uint8_t tiny, uint8_t m8, bool allowTiny = true) {
  // The count sits in the low nibble of the marker, so a string of 5 bytes starts with 0x85. Kinds
  // without a tiny form pass allowTiny = false and go straight to the 8-bit size.
  if (allowTiny && n < 16) {
    out.push_back(static_cast<char>(tiny | n));
  } else if (n < 0x100) {
    out.push_back(static_cast<char>(m8));
    PutBig(out, n, 1);
  } else if (n < 0x10000) {
    // The three sized markers of a kind are consecutive, so only the 8-bit one is passed in. A
    // string of 300 bytes gets 0xD1 (0xD0 + 1) and then 01 2C.
    out.push_back(static_cast<char>(m8 + 1));
    PutBig(out, n, 2);
  } else {
    out.push_back(static_cast<char>(m8 + 2));
    PutBig(out, n, 4);
  }
}

// Picks the shortest form that holds `v`. The branches run from narrow to wide, so each one sees
// only what the earlier ones could not take.
void PutInt(std::string& out, int64_t v) {
  // These values are their own marker: 0 to 127 become 0x00 to 0x7F, and -16 to -1 become 0xF0 to
  // 0xFF. Widening the range would run into the markers of other kinds.
  if (v >= -16 && v <= 127) {
    out.push_back(static_cast<char>(static_cast<int8_t>(v)));
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    // Reached only for -128 to -17, since larger values up to 127 were taken above. The cast to
    // unsigned keeps the two's complement bits, so -17 is written as C8 EF.
    out.push_back(static_cast<char>(0xC8));
    PutBig(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    // Positive values from 128 on start here, because a single signed byte cannot hold them: 200
    // is written as C9 00 C8.
    out.push_back(static_cast<char>(0xC9));
    PutBig(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out.push_back(static_cast<char>(0xCA));
    PutBig(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(static_cast<char>(0xCB));
    PutBig(out, static_cast<uint64_t>(v), 8);
  }
}

void PutString(std::string& out, std::string_view s) {
  PutSized(out, s.size(), 0x80, 0xD0);
  out.append(s);
}

// Declared ahead because nodes and relationships write their properties through it, while it in
// turn reaches them again through Put.
lang::error PutMap(std::string& out, const Map& m);

void PutStrings(std::string& out, const std::vector<std::string>& items) {
  PutSized(out, items.size(), 0x90, 0xD4);
  for (const std::string& s : items) PutString(out, s);
}

lang::error PutNode(std::string& out, const Node& n) {
  // Four fields are written even when ElementId is empty, so a node that was read from the
  // three-field form goes out again with an empty string as its fourth.
  EncodeStructHeader(out, kNodeTag, 4);
  PutInt(out, n.Id);
  PutStrings(out, n.Labels);
  if (lang::error err = PutMap(out, n.Props)) return err;
  PutString(out, n.ElementId);
  return nullptr;
}

// Wire order is id, type, properties, element id, which differs from the member order of the
// struct.
lang::error PutUnbound(std::string& out, const UnboundRelationship& r) {
  EncodeStructHeader(out, kUnboundRelationshipTag, 4);
  PutInt(out, r.Id);
  PutString(out, r.Type);
  if (lang::error err = PutMap(out, r.Props)) return err;
  PutString(out, r.ElementId);
  return nullptr;
}

// The wire form lists each step's node and relationship once per step (no
// sharing), which reads back as the same path whatever the ids hold.
lang::error PutPath(std::string& out, const Path& p) {
  // Accepts n + 1 nodes for n relationships, or nothing at all. The check also keeps p.Nodes[i +
  // 1] in range in the loop below.
  if (p.Nodes.size() != p.Relationships.size() + 1 && !(p.Nodes.empty() && p.Relationships.empty())) {
    return errors::New("packstream: a path needs one node more than relationships");
  }
  // Compares both the numeric id and the element id at each end, so a relationship that agrees on
  // only one of them is refused.
  auto joins = [](const Node& from, const Node& to, const Relationship& r) {
    return r.StartId == from.Id && r.StartElementId == from.ElementId && r.EndId == to.Id &&
           r.EndElementId == to.ElementId;
  };
  // The index sequence comes last on the wire but is built first, since building it is also the
  // check of the joins. A path that fails here has not yet written its own header.
  std::string indices;
  for (size_t i = 0; i < p.Relationships.size(); ++i) {
    const Relationship& r = p.Relationships[i];
    const int64_t step = static_cast<int64_t>(i + 1);
    // Each step gives two numbers: the 1-based relationship, negative when walked from its end to
    // its start, and the 0-based position of the node reached. For nodes A, B, C with A->B and
    // C->B the sequence is 1, 1, -2, 2. A loop on one node matches both directions and is written
    // as positive.
    if (joins(p.Nodes[i], p.Nodes[i + 1], r)) {
      PutInt(indices, step);
    } else if (joins(p.Nodes[i + 1], p.Nodes[i], r)) {
      PutInt(indices, -step);
    } else {
      return errors::New("packstream: a path relationship does not join its neighbouring nodes");
    }
    PutInt(indices, step);
  }
  EncodeStructHeader(out, kPathTag, 3);
  PutSized(out, p.Nodes.size(), 0x90, 0xD4);
  for (const Node& n : p.Nodes) {
    if (lang::error err = PutNode(out, n)) return err;
  }
  PutSized(out, p.Relationships.size(), 0x90, 0xD4);
  for (const Relationship& r : p.Relationships) {
    // The end ids are left out; the reader restores them from the sign of the index and the
    // neighbouring nodes.
    if (lang::error err = PutUnbound(out, UnboundRelationship{r.Id, r.ElementId, r.Type, r.Props})) return err;
  }
  PutSized(out, 2 * p.Relationships.size(), 0x90, 0xD4);
  out += indices;
  return nullptr;
}

lang::error Put(std::string& out, const Value& value);

lang::error PutMap(std::string& out, const Map& m) {
  PutSized(out, m.size(), 0xA0, 0xD8);
  // Map is ordered by key, so equal maps give the same bytes whatever order their entries were
  // inserted in.
  for (const auto& [k, v] : m) {
    PutString(out, k);
    if (lang::error err = Put(out, v)) return err;
  }
  return nullptr;
}

lang::error Put(std::string& out, const Value& value) {
  // The explicit return type of the lambda is needed because its branches return both nullptr and
  // lang::error.
  return std::visit(
      [&](const auto& x) -> lang::error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(static_cast<char>(0xC0));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(static_cast<char>(x ? 0xC3 : 0xC2));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          PutInt(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(static_cast<char>(0xC1));
          // Copies the bit pattern, so the sign of zero and NaN payloads survive a round trip: 1.0
          // becomes C1 3F F0 followed by six zero bytes.
          PutBig(out, std::bit_cast<uint64_t>(x), 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
          PutString(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes have no tiny form, so three bytes of data start with CC 03. The `tiny` argument
          // of 0 is never used here.
          PutSized(out, x.data.size(), 0, 0xCC, false);
          out.append(x.data);
        } else if constexpr (std::is_same_v<T, List>) {
          PutSized(out, x.size(), 0x90, 0xD4);
          for (const Value& item : x) {
            if (lang::error err = Put(out, item)) return err;
          }
        } else if constexpr (std::is_same_v<T, Map>) {
          return PutMap(out, x);
        } else if constexpr (std::is_same_v<T, Node>) {
          return PutNode(out, x);
        } else if constexpr (std::is_same_v<T, Relationship>) {
          // Field order must match the indices read back in ReadStruct: three ids, type,
          // properties, then the three element ids.
          EncodeStructHeader(out, kRelationshipTag, 8);
          PutInt(out, x.Id);
          PutInt(out, x.StartId);
          PutInt(out, x.EndId);
          PutString(out, x.Type);
          if (lang::error err = PutMap(out, x.Props)) return err;
          PutString(out, x.ElementId);
          PutString(out, x.StartElementId);
          PutString(out, x.EndElementId);
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          return PutUnbound(out, x);
        } else if constexpr (std::is_same_v<T, Path>) {
          return PutPath(out, x);
        } else if constexpr (std::is_same_v<T, Date>) {
          EncodeStructHeader(out, kDateTag, 1);
          PutInt(out, x.Days);
        } else if constexpr (std::is_same_v<T, Time>) {
          EncodeStructHeader(out, kTimeTag, 2);
          PutInt(out, x.Nanos);
          PutInt(out, x.TzOffsetSeconds);
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          EncodeStructHeader(out, kLocalTimeTag, 1);
          PutInt(out, x.Nanos);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Only the UTC tag is written. A date-time read under the legacy tag was already shifted
          // to UTC, so it leaves in the newer form.
          EncodeStructHeader(out, kDateTimeTag, 3);
          PutInt(out, x.Seconds);
          PutInt(out, x.Nanos);
          PutInt(out, x.TzOffsetSeconds);
        } else if constexpr (std::is_same_v<T, DateTimeZoneId>) {
          EncodeStructHeader(out, kDateTimeZoneIdTag, 3);
          PutInt(out, x.Seconds);
          PutInt(out, x.Nanos);
          PutString(out, x.TzId);
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          EncodeStructHeader(out, kLocalDateTimeTag, 2);
          PutInt(out, x.Seconds);
          PutInt(out, x.Nanos);
        } else if constexpr (std::is_same_v<T, Duration>) {
          EncodeStructHeader(out, kDurationTag, 4);
          PutInt(out, x.Months);
          PutInt(out, x.Days);
          PutInt(out, x.Seconds);
          PutInt(out, x.Nanos);
        } else if constexpr (std::is_same_v<T, Point2D>) {
          // Coordinates go through Put to get their float marker. Its result can be dropped
          // because the branch for a double has no failing path.
          EncodeStructHeader(out, kPoint2DTag, 3);
          PutInt(out, x.SpatialRefId);
          (void)Put(out, Value(x.X));
          (void)Put(out, Value(x.Y));
        } else if constexpr (std::is_same_v<T, Point3D>) {
          EncodeStructHeader(out, kPoint3DTag, 4);
          PutInt(out, x.SpatialRefId);
          (void)Put(out, Value(x.X));
          (void)Put(out, Value(x.Y));
          (void)Put(out, Value(x.Z));
        } else if constexpr (std::is_same_v<T, Structure>) {
          // The header keeps the field count in four bits, so a larger count could not be
          // represented and the reader would lose its place.
          if (x.Fields.size() > 15) return errors::New("packstream: a structure holds at most 15 fields");
          EncodeStructHeader(out, x.Tag, x.Fields.size());
          for (const Value& f : x.Fields) {
            if (lang::error err = Put(out, f)) return err;
          }
        }
        // Reached by the branches that did not return on their own. A new alternative in
        // Value::Storage needs its own branch above, or it would arrive here with nothing written
        // and no error.
        return nullptr;
      },
      value.v);
}

lang::error Malformed(std::string_view what) { return errors::Errorf("packstream: %s", what); }

// Field readers of a decoded structure.
struct Fields {
  // Refers to the caller's list. The Text and Props readers move their result out of it, even
  // though they are const, so such a field can be read only once.
  List& items;
  const char* name;

  // The index is not checked here: callers must first have verified the field count. On a wrong
  // type `out` keeps its old value.
  lang::error Int(size_t i, int64_t* out) const {
    const int64_t* v = items[i].As<int64_t>();
    if (v == nullptr) return errors::Errorf("packstream: %s field %d is not an integer", name, i);
    *out = *v;
    return nullptr;
  }
  // Does not convert: a point coordinate sent as the integer 1 is refused, not read as 1.0.
  lang::error Float(size_t i, double* out) const {
    const double* v = items[i].As<double>();
    if (v == nullptr) return errors::Errorf("packstream: %s field %d is not a float", name, i);
    *out = *v;
    return nullptr;
  }
  lang::error Text(size_t i, std::string* out) const {
    std::string* v = std::get_if<std::string>(&items[i].v);
    if (v == nullptr) return errors::Errorf("packstream: %s field %d is not a string", name, i);
    *out = std::move(*v);
    return nullptr;
  }
  lang::error Props(size_t i, Map* out) const {
    Map* v = std::get_if<Map>(&items[i].v);
    if (v == nullptr) return errors::Errorf("packstream: %s field %d is not a map", name, i);
    *out = std::move(*v);
    return nullptr;
  }
  // Hands out a pointer into the decoded fields instead of a copy, so it is valid only as long as
  // the caller's list is.
  lang::error Items(size_t i, List** out) const {
    *out = std::get_if<List>(&items[i].v);
    if (*out == nullptr) return errors::Errorf("packstream: %s field %d is not a list", name, i);
    return nullptr;
  }
};

// Leaves the surrounding function with a failed Result when `e` yields an error. The do/while
// makes it one statement, so it can stand under an `if` without braces.
#define RETURN_IF(e)                           \
  do {                                         \
    if (lang::error err_ = (e)) return lang::Fail(err_); \
  } while (0)

// Rebuilds the walk from its three lists: distinct nodes, unbound relationships and index pairs.
// It starts at the first node, and each pair adds one relationship and the node it leads to.
lang::Result<Value> BuildPath(Fields f) {
  List *nodes = nullptr, *rels = nullptr, *indices = nullptr;
  RETURN_IF(f.Items(0, &nodes));
  RETURN_IF(f.Items(1, &rels));
  RETURN_IF(f.Items(2, &indices));
  // All element types are checked before the walk, which is what allows the As<> results to be
  // dereferenced below without a null test.
  for (const Value& n : *nodes) {
    if (!n.As<Node>()) return lang::Fail(Malformed("a path node is not a node"));
  }
  for (const Value& r : *rels) {
    if (!r.As<UnboundRelationship>()) return lang::Fail(Malformed("a path relationship is not an unbound relationship"));
  }
  if (indices->size() % 2 != 0) return lang::Fail(Malformed("a path has an odd number of indices"));
  if (nodes->empty() && !indices->empty()) return lang::Fail(Malformed("a path without nodes has indices"));
  Path path;
  // Without nodes the indices are known to be empty too, so the result is an empty path. With
  // nodes but no indices, the path is just the first node.
  if (nodes->empty()) return Value(std::move(path));
  path.Nodes.push_back(*(*nodes)[0].As<Node>());
  for (size_t i = 0; i < indices->size(); i += 2) {
    const int64_t* ri = (*indices)[i].As<int64_t>();
    const int64_t* ni = (*indices)[i + 1].As<int64_t>();
    if (ri == nullptr || ni == nullptr) return lang::Fail(Malformed("a path index is not an integer"));
    // The magnitude is taken in unsigned arithmetic because negating INT64_MIN as a signed number
    // would overflow; here it becomes 2^63 and fails the range check.
    const uint64_t relAbs = *ri < 0 ? 0 - static_cast<uint64_t>(*ri) : static_cast<uint64_t>(*ri);
    // Relationship indices count from 1, since 0 could not carry a direction, while node indices
    // count from 0. With two relationships and three nodes, the pair -2, 2 is valid and 3, 2 is
    // not.
    if (relAbs == 0 || relAbs > rels->size() || *ni < 0 || static_cast<uint64_t>(*ni) >= nodes->size()) {
      return lang::Fail(Malformed("a path index is out of range"));
    }
    // Relationships and nodes are copied, not moved, because a walk may come through the same one
    // more than once.
    const UnboundRelationship& u = *(*rels)[relAbs - 1].As<UnboundRelationship>();
    const Node& prev = path.Nodes.back();
    const Node& next = *(*nodes)[*ni].As<Node>();
    Relationship r{u.Id, u.ElementId, 0, "", 0, "", u.Type, u.Props};
    // A negative index means the relationship points against the walk, so the node just reached is
    // its start. In the sequence 1, 1, -2, 2 the second step goes from B to C and yields C->B.
    const Node& start = *ri > 0 ? prev : next;
    const Node& end = *ri > 0 ? next : prev;
    r.StartId = start.Id;
    r.StartElementId = start.ElementId;
    r.EndId = end.Id;
    r.EndElementId = end.ElementId;
    // `prev` refers into path.Nodes and may dangle once a node is appended, so the ends must be
    // filled in before the push below. `next` lives in the decoded list and is not affected.
    path.Relationships.push_back(std::move(r));
    path.Nodes.push_back(next);
  }
  return Value(std::move(path));
}

}  // namespace

// `fields` must be at most 15. The mask keeps the kind bits of the marker intact, so a count of 17
// would be announced as 1.
void EncodeStructHeader(std::string& out, uint8_t tag, size_t fields) {
  out.push_back(static_cast<char>(0xB0 | (fields & 0x0f)));
  out.push_back(static_cast<char>(tag));
}

lang::error Encode(std::string& out, const Value& value) { return Put(out, value); }

lang::error Decoder::Need(size_t n) const {
  // The position never passes the end, because it advances only after a successful check, so the
  // subtraction cannot wrap. Comparing pos_ + n instead could overflow for a huge claimed size.
  if (data_.size() - pos_ < n) return Malformed("unexpected end of data");
  return nullptr;
}

// Reads `n` bytes, highest first, and advances. Callers must have called Need(n), and `n` is at
// most 8. The cast to uint8_t stops a char above 0x7F from being sign-extended over the bytes
// already gathered.
uint64_t Decoder::Big(size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += n;
  return v;
}

// At the end of the buffer this is an error, so a loop over several values tests AtEnd() first. A
// failure leaves the position where reading stopped, not at the start of the value.
lang::Result<Value> Decoder::Next() { return Read(0); }

// Consumes only the two header bytes, so the fields can then be taken one by one with Next(). On
// failure neither the position nor the outputs change.
lang::error Decoder::StructHeader(uint8_t* tag, size_t* fields) {
  if (lang::error err = Need(2)) return err;
  const uint8_t m = static_cast<uint8_t>(data_[pos_]);
  if ((m & 0xF0) != 0xB0) return Malformed("expected a structure");
  *fields = m & 0x0f;
  *tag = static_cast<uint8_t>(data_[pos_ + 1]);
  pos_ += 2;
  return nullptr;
}

lang::Result<Value> Decoder::Read(int depth) {
  // The outermost value has depth 0, so depth 64 is still accepted and 65 is not. Testing before a
  // byte is read bounds the recursion whatever the input holds.
  if (depth > kMaxDepth) return lang::Fail(Malformed("values nested too deeply"));
  RETURN_IF(Need(1));
  const uint8_t m = static_cast<uint8_t>(data_[pos_++]);
  // Sizes of the sized kinds, by marker.
  auto sized = [&](uint8_t base, size_t* n) -> lang::error {
    // Markers of a kind are consecutive and the width doubles with each: for strings 0xD0, 0xD1
    // and 0xD2 give 1, 2 and 4 bytes.
    const size_t width = size_t{1} << (m - base);  // 1, 2 or 4 bytes
    if (lang::error err = Need(width)) return err;
    *n = static_cast<size_t>(Big(width));
    return nullptr;
  };
  // Serves strings and byte arrays alike. The bytes are copied out unchanged, so the value does
  // not depend on the input buffer staying alive.
  auto text = [&](size_t n) -> lang::Result<std::string> {
    RETURN_IF(Need(n));
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  };
  auto list = [&](size_t n) -> lang::Result<Value> {
    List items;
    for (size_t i = 0; i < n; ++i) {
      // Each element takes at least one byte: a claimed count beyond the
      // rest of the input fails here, before anything is kept for it.
      RETURN_IF(Need(1));
      auto item = Read(depth + 1);
      if (!item) return lang::Fail(item.error());
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  };
  auto map = [&](size_t n) -> lang::Result<Value> {
    Map entries;
    for (size_t i = 0; i < n; ++i) {
      // An entry takes at least two bytes, one for the key and one for the value, so an inflated
      // count fails as soon as the input runs out.
      RETURN_IF(Need(2));
      auto key = Read(depth + 1);
      if (!key) return lang::Fail(key.error());
      std::string* k = std::get_if<std::string>(&key->v);
      if (k == nullptr) return lang::Fail(Malformed("a map key is not a string"));
      auto value = Read(depth + 1);
      if (!value) return lang::Fail(value.error());
      // When a key is repeated, the last entry wins and the map ends up smaller than the announced
      // count.
      entries.insert_or_assign(std::move(*k), std::move(*value));
    }
    return Value(std::move(entries));
  };

  if (m < 0x80) return Value(int64_t{m});
  // The cast to int8_t restores the sign: 0xF0 is -16 and 0xFF is -1.
  if (m >= 0xF0) return Value(int64_t{static_cast<int8_t>(m)});
  if (m >= 0x80 && m <= 0x8F) {
    auto s = text(m & 0x0f);
    if (!s) return lang::Fail(s.error());
    return Value(std::move(*s));
  }
  if (m >= 0x90 && m <= 0x9F) return list(m & 0x0f);
  if (m >= 0xA0 && m <= 0xAF) return map(m & 0x0f);
  if (m >= 0xB0 && m <= 0xBF) {
    RETURN_IF(Need(1));
    const uint8_t tag = static_cast<uint8_t>(data_[pos_++]);
    // The announced field count is at most 15 and is not checked against the input here; reading
    // the fields finds a short buffer.
    return ReadStruct(tag, m & 0x0f, depth);
  }
  size_t n = 0;
  switch (m) {
    case 0xC0: return Value();
    case 0xC1: {
      RETURN_IF(Need(8));
      return Value(std::bit_cast<double>(Big(8)));
    }
    case 0xC2: return Value(false);
    case 0xC3: return Value(true);
    // Casting to the signed type of the same width before widening extends the sign, so C8 EF
    // gives -17 and not 239. The two cases below do the same.
    case 0xC8: RETURN_IF(Need(1)); return Value(int64_t{static_cast<int8_t>(Big(1))});
    case 0xC9: RETURN_IF(Need(2)); return Value(int64_t{static_cast<int16_t>(Big(2))});
    case 0xCA: RETURN_IF(Need(4)); return Value(int64_t{static_cast<int32_t>(Big(4))});
    case 0xCB: RETURN_IF(Need(8)); return Value(static_cast<int64_t>(Big(8)));
    case 0xCC:
    case 0xCD:
    case 0xCE: {
      RETURN_IF(sized(0xCC, &n));
      auto s = text(n);
      if (!s) return lang::Fail(s.error());
      return Value(Bytes{std::move(*s)});
    }
    case 0xD0:
    case 0xD1:
    case 0xD2: {
      RETURN_IF(sized(0xD0, &n));
      auto s = text(n);
      if (!s) return lang::Fail(s.error());
      return Value(std::move(*s));
    }
    case 0xD4:
    case 0xD5:
    case 0xD6: RETURN_IF(sized(0xD4, &n)); return list(n);
    case 0xD8:
    case 0xD9:
    case 0xDA: RETURN_IF(sized(0xD8, &n)); return map(n);
    default: break;
  }
  return lang::Fail(errors::Errorf("packstream: unknown marker 0x%02x", static_cast<int>(m)));
}

// Decodes all fields first, then lets the tag decide what they mean. The count check must come
// before any field is read by index.
lang::Result<Value> Decoder::ReadStruct(uint8_t tag, size_t count, int depth) {
  List items;
  for (size_t i = 0; i < count; ++i) {
    auto item = Read(depth + 1);
    if (!item) return lang::Fail(item.error());
    items.push_back(std::move(*item));
  }
  // The field counts each known structure may have (two where Bolt 4.4
  // lacks the element ids of Bolt 5).
  auto expect = [&](const char* name, size_t a, size_t b) -> lang::error {
    if (count != a && count != b) {
      return errors::Errorf("packstream: %s structure with %d fields", name, count);
    }
    return nullptr;
  };
  // Only meaningful for nodes and unbound relationships, whose longer form has exactly four
  // fields; bound relationships test for eight.
  const bool withIds = count >= 4;
  switch (tag) {
    case kNodeTag: {
      RETURN_IF(expect("node", 3, 4));
      Fields f{items, "node"};
      Node n;
      RETURN_IF(f.Int(0, &n.Id));
      List* labels = nullptr;
      RETURN_IF(f.Items(1, &labels));
      for (Value& l : *labels) {
        std::string* s = std::get_if<std::string>(&l.v);
        if (s == nullptr) return lang::Fail(Malformed("a node label is not a string"));
        // The labels are moved out of the decoded list, which is not used again.
        n.Labels.push_back(std::move(*s));
      }
      RETURN_IF(f.Props(2, &n.Props));
      if (withIds) RETURN_IF(f.Text(3, &n.ElementId));
      return Value(std::move(n));
    }
    case kRelationshipTag: {
      RETURN_IF(expect("relationship", 5, 8));
      Fields f{items, "relationship"};
      Relationship r;
      RETURN_IF(f.Int(0, &r.Id));
      RETURN_IF(f.Int(1, &r.StartId));
      RETURN_IF(f.Int(2, &r.EndId));
      RETURN_IF(f.Text(3, &r.Type));
      RETURN_IF(f.Props(4, &r.Props));
      // The five-field form has no element ids, so all three stay empty.
      if (count == 8) {
        RETURN_IF(f.Text(5, &r.ElementId));
        RETURN_IF(f.Text(6, &r.StartElementId));
        RETURN_IF(f.Text(7, &r.EndElementId));
      }
      return Value(std::move(r));
    }
    case kUnboundRelationshipTag: {
      RETURN_IF(expect("unbound relationship", 3, 4));
      Fields f{items, "unbound relationship"};
      UnboundRelationship r;
      RETURN_IF(f.Int(0, &r.Id));
      RETURN_IF(f.Text(1, &r.Type));
      RETURN_IF(f.Props(2, &r.Props));
      if (withIds) RETURN_IF(f.Text(3, &r.ElementId));
      return Value(std::move(r));
    }
    case kPathTag: {
      RETURN_IF(expect("path", 3, 3));
      return BuildPath(Fields{items, "path"});
    }
    case kDateTag: {
      RETURN_IF(expect("date", 1, 1));
      Date d;
      // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
      // would split the macro argument at the comma inside them.
      RETURN_IF((Fields{items, "date"}.Int(0, &d.Days)));
      return Value(d);
    }
    case kTimeTag: {
      RETURN_IF(expect("time", 2, 2));
      Fields f{items, "time"};
      Time t;
      RETURN_IF(f.Int(0, &t.Nanos));
      RETURN_IF(f.Int(1, &t.TzOffsetSeconds));
      return Value(t);
    }
    case kLocalTimeTag: {
      RETURN_IF(expect("local time", 1, 1));
      LocalTime t;
      RETURN_IF((Fields{items, "local time"}.Int(0, &t.Nanos)));
      return Value(t);
    }
    // Both tags give a DateTime in UTC. For the legacy tag the offset is subtracted: 7200 local
    // seconds at offset 3600 become 3600. The subtraction is checked, because both numbers come
    // from the input.
    case kDateTimeTag:
    case kLegacyDateTimeTag: {
      RETURN_IF(expect("date-time", 3, 3));
      Fields f{items, "date-time"};
      DateTime t;
      RETURN_IF(f.Int(0, &t.Seconds));
      RETURN_IF(f.Int(1, &t.Nanos));
      RETURN_IF(f.Int(2, &t.TzOffsetSeconds));
      // The older form counts seconds in the local time of the offset.
      if (tag == kLegacyDateTimeTag && __builtin_sub_overflow(t.Seconds, t.TzOffsetSeconds, &t.Seconds)) {
        return lang::Fail(Malformed("date-time out of range"));
      }
      return Value(t);
    }
    case kDateTimeZoneIdTag: {
      RETURN_IF(expect("date-time", 3, 3));
      Fields f{items, "date-time"};
      DateTimeZoneId t;
      RETURN_IF(f.Int(0, &t.Seconds));
      RETURN_IF(f.Int(1, &t.Nanos));
      RETURN_IF(f.Text(2, &t.TzId));
      return Value(std::move(t));
    }
    case kLegacyDateTimeZoneIdTag:
      return lang::Fail(Malformed("a zone-id date-time in local time (server without the utc patch)"));
    case kLocalDateTimeTag: {
      RETURN_IF(expect("local date-time", 2, 2));
      Fields f{items, "local date-time"};
      LocalDateTime t;
      RETURN_IF(f.Int(0, &t.Seconds));
      RETURN_IF(f.Int(1, &t.Nanos));
      return Value(t);
    }
    case kDurationTag: {
      RETURN_IF(expect("duration", 4, 4));
      Fields f{items, "duration"};
      Duration d;
      RETURN_IF(f.Int(0, &d.Months));
      RETURN_IF(f.Int(1, &d.Days));
      RETURN_IF(f.Int(2, &d.Seconds));
      RETURN_IF(f.Int(3, &d.Nanos));
      return Value(d);
    }
    case kPoint2DTag: {
      RETURN_IF(expect("point", 3, 3));
      Fields f{items, "point"};
      Point2D p;
      RETURN_IF(f.Int(0, &p.SpatialRefId));
      RETURN_IF(f.Float(1, &p.X));
      RETURN_IF(f.Float(2, &p.Y));
      return Value(p);
    }
    case kPoint3DTag: {
      RETURN_IF(expect("point", 4, 4));
      Fields f{items, "point"};
      Point3D p;
      RETURN_IF(f.Int(0, &p.SpatialRefId));
      RETURN_IF(f.Float(1, &p.X));
      RETURN_IF(f.Float(2, &p.Y));
      RETURN_IF(f.Float(3, &p.Z));
      return Value(p);
    }
    default: break;
  }
  // Any other tag is kept with its fields in order and no check on their number or types, so
  // Encode can write it out again.
  return Value(Structure{tag, std::move(items)});
}

#undef RETURN_IF

lang::Result<Value> Decode(std::string_view data) {
  Decoder d(data);
  // Empty input fails here, since even a null takes one byte.
  auto v = d.Next();
  if (!v) return v;
  if (!d.AtEnd()) return lang::Fail(Malformed("trailing bytes after the value"));
  return v;
}

namespace {

bool MapsEqual(const Map& a, const Map& b);

// The same bits: a NaN equals itself, 0.0 and -0.0 differ.
bool SameFloat(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // The kinds must match, so integer 1 and float 1.0 are unequal. This also guarantees that
  // std::get below finds the same alternative.
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
          return x == y;
        } else if constexpr (std::is_same_v<T, double>) {
          return SameFloat(x, y);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return x.data == y.data;
        } else if constexpr (std::is_same_v<T, List>) {
          // Compares element by element through this same operator, so floats inside a list follow
          // the bitwise rule too.
          return x == y;
        } else if constexpr (std::is_same_v<T, Map>) {
          return MapsEqual(x, y);
        } else if constexpr (std::is_same_v<T, Node>) {
          // Labels are compared in order, so the same labels listed differently make two nodes
          // unequal.
          return x.Id == y.Id && x.ElementId == y.ElementId && x.Labels == y.Labels && MapsEqual(x.Props, y.Props);
        } else if constexpr (std::is_same_v<T, Relationship>) {
          return x.Id == y.Id && x.ElementId == y.ElementId && x.StartId == y.StartId &&
                 x.StartElementId == y.StartElementId && x.EndId == y.EndId && x.EndElementId == y.EndElementId &&
                 x.Type == y.Type && MapsEqual(x.Props, y.Props);
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          return x.Id == y.Id && x.ElementId == y.ElementId && x.Type == y.Type && MapsEqual(x.Props, y.Props);
        } else if constexpr (std::is_same_v<T, Path>) {
          if (x.Nodes.size() != y.Nodes.size() || x.Relationships.size() != y.Relationships.size()) return false;
          for (size_t i = 0; i < x.Nodes.size(); ++i) {
            // Node has no comparison of its own, so each one is copied into a Value to reuse the
            // node branch above; relationships below do the same.
            if (!(Value(x.Nodes[i]) == Value(y.Nodes[i]))) return false;
          }
          for (size_t i = 0; i < x.Relationships.size(); ++i) {
            if (!(Value(x.Relationships[i]) == Value(y.Relationships[i]))) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Date>) {
          return x.Days == y.Days;
        } else if constexpr (std::is_same_v<T, Time>) {
          return x.Nanos == y.Nanos && x.TzOffsetSeconds == y.TzOffsetSeconds;
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          return x.Nanos == y.Nanos;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // The offset counts as well: the same instant written with two offsets is not equal.
          return x.Seconds == y.Seconds && x.Nanos == y.Nanos && x.TzOffsetSeconds == y.TzOffsetSeconds;
        } else if constexpr (std::is_same_v<T, DateTimeZoneId>) {
          return x.Seconds == y.Seconds && x.Nanos == y.Nanos && x.TzId == y.TzId;
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          return x.Seconds == y.Seconds && x.Nanos == y.Nanos;
        } else if constexpr (std::is_same_v<T, Duration>) {
          return x.Months == y.Months && x.Days == y.Days && x.Seconds == y.Seconds && x.Nanos == y.Nanos;
        } else if constexpr (std::is_same_v<T, Point2D>) {
          return x.SpatialRefId == y.SpatialRefId && SameFloat(x.X, y.X) && SameFloat(x.Y, y.Y);
        } else if constexpr (std::is_same_v<T, Point3D>) {
          return x.SpatialRefId == y.SpatialRefId && SameFloat(x.X, y.X) && SameFloat(x.Y, y.Y) && SameFloat(x.Z, y.Z);
        } else {
          // Structure is the one alternative left for this branch. A new type without its own
          // branch would land here and compile only if it had the same members.
          return x.Tag == y.Tag && x.Fields == y.Fields;
        }
      },
      a.v);
}

namespace {

bool MapsEqual(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // Both maps are sorted by the same key order, so equal maps line up pair by pair. The size check
  // above keeps `j` from running past its end.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

}  // namespace

}  // namespace framework::lib::bolt
