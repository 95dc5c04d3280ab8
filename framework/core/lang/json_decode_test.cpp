// The typed decode straight from the parser against the Value path (Parse,
// then the Value into the object): same error texts, same objects, on a
// table of texts and on random texts shaped by the target's description.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "framework/core/lang/json.h"
#include "framework/core/lang/json_internal.h"

namespace lang = framework::core::lang;
namespace json = framework::core::lang::json;

namespace jsondecodetest {

// A type with its own decoding, as SecretString has: strings only.
struct Token {
  std::string Text;
};

}  // namespace jsondecodetest

// Only the members a Custom type needs inside a record are filled here. clone and assign are not
// set by this code, and DecodeDirect asks for both on its root type, so Token appears in these
// tests as a member and not as a root.
template <>
struct lang::TypeTraits<jsondecodetest::Token> {
  static const lang::TypeInfo& Get() {
    // The description is built once, on the first call, and lives as long as the program, so the
    // reference handed out stays valid and its address is stable.
    static const lang::TypeInfo info = [] {
      lang::TypeInfo t;
      t.repr = lang::Repr::Custom;
      t.kind = lang::Kind::String;
      t.go_type = "jsondecodetest.Token";
      t.to_value = [](const void* o) -> lang::Value {
        return lang::Value(static_cast<const jsondecodetest::Token*>(o)->Text);
      };
      // The "t:" prefix proves that this function ran: "abc" in the text gives "t:abc", while a
      // seed's Token keeps its bare "seed". Text is replaced as a whole and lies inside the
      // object, which is what the direct decoder's copy relies on to undo a decode.
      t.from_value = [](void* o, const lang::Value& v) -> lang::error {
        if (!v.IsString()) return lang::NewError("token: not a string");
        static_cast<jsondecodetest::Token*>(o)->Text = "t:" + v.AsString();
        return nullptr;
      };
      t.is_zero = [](const void* o) { return static_cast<const jsondecodetest::Token*>(o)->Text.empty(); };
      t.is_empty = t.is_zero;
      return t;
    }();
    return info;
  }
};

namespace jsondecodetest {

// The members start at zero so that a fresh Leaf encodes the same on each run. The widths matter:
// the texts below hold values at and just past the limits of these types.
struct Leaf {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  std::string S;
};
// S has an empty tag, so its key is the member's own name. A key "s" then reaches it only through
// case folding, and an object with both "S" and "s" hits the same field twice.
DESCRIBE_RECORD(Leaf, NO_BASES, (I8, R"(json:"i8")"), (I16, R"(json:"i16")"), (I32, R"(json:"i32")"),
                (I64, R"(json:"i64")"), (U8, R"(json:"u8")"), (U16, R"(json:"u16")"), (U32, R"(json:"u32")"),
                (U64, R"(json:"u64")"), (F32, R"(json:"f32")"), (F64, R"(json:"f64")"), (B, R"(json:"b")"),
                (S, ""));

struct Base {
  std::string Id;
  int Rank = 0;
};
DESCRIBE_RECORD(Base, NO_BASES, (Id, R"(json:"_id")"), (Rank, R"(json:"rank")"));

struct Extra {
  std::string Note;
  std::optional<int> Level;
};
// Everything inlines this record through an optional, so "note" and "level" are keys of the outer
// object. Level is itself optional, which puts one pointer behind another.
DESCRIBE_RECORD(Extra, NO_BASES, (Note, R"(json:"note")"), (Level, R"(json:"level")"));

// Every member kind, an embedded base and an inline pointer.
struct Everything : Base {
  Leaf Child;
  std::optional<Leaf> Maybe;
  std::shared_ptr<Leaf> Shared;
  std::vector<Leaf> Leaves;
  std::vector<std::vector<int>> Grid;
  std::vector<std::string> Tags;
  std::map<std::string, Leaf> ByName;
  std::map<std::string, int> Counts;
  std::map<std::string, lang::Value> Source;
  std::vector<lang::Value> Items;
  lang::Value Any;
  std::vector<uint8_t> Blob;
  lang::Duration Wait;
  lang::Time At;
  std::optional<lang::Time> Seen;
  Token Tok;
  std::optional<Token> MaybeTok;
  int Quoted = 0;
  bool QuotedFlag = false;
  std::string QuotedText;
  std::optional<int64_t> QuotedPtr;
  std::shared_ptr<std::string> Label;
  std::optional<Extra> More;
  std::string Hidden;
};
// The order here is the plan's field order, and random texts walk that plan, so adding or moving a
// member changes each text made after it. The "-" tag keeps Hidden out of the encoding; kFull
// carries both "-" and "Hidden" as keys to show that neither reaches it.
DESCRIBE_RECORD(Everything, BASES(Base), (Child, R"(json:"child")"), (Maybe, R"(json:"maybe")"),
                (Shared, R"(json:"shared")"), (Leaves, R"(json:"leaves")"), (Grid, R"(json:"grid")"),
                (Tags, R"(json:"tags")"), (ByName, R"(json:"by_name")"), (Counts, R"(json:"counts")"),
                (Source, R"(json:"_source")"), (Items, R"(json:"items")"), (Any, R"(json:"any")"),
                (Blob, R"(json:"blob")"), (Wait, R"(json:"wait")"), (At, R"(json:"at")"),
                (Seen, R"(json:"seen")"), (Tok, R"(json:"tok")"), (MaybeTok, R"(json:"maybe_tok")"),
                (Quoted, R"(json:"quoted,string")"), (QuotedFlag, R"(json:"quoted_flag,string")"),
                (QuotedText, R"(json:"quoted_text,string")"), (QuotedPtr, R"(json:"quoted_ptr,string")"),
                (Label, R"(json:"label")"), (More, R"(inline:"")"), (Hidden, R"(json:"-")"));

// Objects that are not empty before the decode: members absent from the text
// keep their values, vectors are cut or grown, maps keep other keys.
Everything Filled() {
  // Sizes are picked against kFull: Leaves has 3 elements and the text 2, so it is cut; Grid has 2
  // rows and the text 3, so it grows. Values such as "seed" and 9 differ from the text's, so a
  // member wrongly kept or wrongly reset shows in the encoding.
  Everything e;
  e.Id = "seed";
  e.Rank = 9;
  e.Child.S = "child";
  e.Child.U64 = 5;
  e.Maybe = Leaf{};
  e.Maybe->I32 = -3;
  e.Leaves.resize(3);
  e.Leaves[2].S = "third";
  e.Grid = {{1, 2}, {3}};
  e.Tags = {"a", "b", "c"};
  e.ByName["k"].S = "kept";
  e.Counts = {{"x", 1}};
  e.Source = {{"old", lang::Value("v")}};
  e.Items = {lang::Value(int64_t{1})};
  e.Blob = {1, 2, 3};
  e.Seen = lang::Time();
  e.MaybeTok = Token{"seed"};
  e.QuotedPtr = 4;
  e.More = Extra{"seed", 2};
  e.Hidden = "hidden";
  return e;
}

// With these two pointers present, a non-null "shared" or "label" makes the direct decoder give
// up, while a null is still handled there through a Value. Each call makes new pointees, so a
// write through one object's pointer can't show up in another outcome.
Everything FilledWithShared() {
  Everything e = Filled();
  e.Shared = std::make_shared<Leaf>();
  e.Shared->S = "shared";
  e.Label = std::make_shared<std::string>("label");
  return e;
}

// The encoding shows every member but Hidden, which no text can reach.
template <class T>
std::string Shown(const T& object) {
  // An encoding failure becomes part of the compared text instead of ending the test.
  auto text = json::Encode(object);
  return text ? *text : "encode error: " + text.error().Error();
}

// Equality covers the error text and the object together, since a decode that reports an error may
// still have filled other members, and both paths must agree on those as well.
struct Outcome {
  std::string error;
  std::string object;
  bool operator==(const Outcome&) const = default;
};

// Both decoders have the same signature, so the function pointer selects the path and all else
// stays equal. The seed function is called anew each time because decoding changes the object; a
// null error is recorded as an empty string.
template <class T>
Outcome Through(std::string_view text, const std::function<T()>& seed,
                lang::error (*decode)(std::string_view, void*, const lang::TypeInfo&)) {
  T object = seed();
  lang::error e = decode(text, &object, lang::TypeOf<T>());
  return Outcome{e ? e.Error() : "", Shown(object)};
}

// Both paths on one text, and the direct decoder alone: it either gives the
// Value path's object or leaves the seed untouched. Returns whether the
// direct decoder decided.
template <class T>
bool ExpectSame(std::string_view text, const std::function<T()>& seed) {
  // The Value path sets the expected result; nothing in these tests spells out the decoded object
  // by hand.
  const Outcome want = Through<T>(text, seed, &json::internal::DecodeThroughValue);
  const Outcome got = Through<T>(text, seed, &json::ReadTyped);
  EXPECT_EQ(got, want) << "text: " << text << "\n got error: " << got.error << "\nwant error: " << want.error
                       << "\n got: " << got.object << "\nwant: " << want.object;
  T object = seed();
  // DecodeDirect is called on its own, on a fresh object, because ReadTyped's result doesn't tell
  // which path produced it.
  const bool direct = json::internal::DecodeDirect(text, &object, lang::TypeOf<T>());
  if (direct) {
    // Returning true claims a decode without an error, so the Value path must have found none on
    // the same text either.
    EXPECT_EQ(want.error, "") << text;
    EXPECT_EQ(Shown(object), want.object) << text;
  } else {
    // The comparison is with a newly made seed, so a seed function must give an equal object on
    // each call.
    EXPECT_EQ(Shown(object), Shown(seed())) << "the seed is put back: " << text;
  }
  return direct;
}

// The order is relied on: the table test treats index 2 as the seed with present shared pointers,
// and the random tests pick their seeds by index.
const std::function<Everything()> kSeeds[] = {[] { return Everything{}; }, Filled, FilledWithShared};

// Integer members sit at a limit of their type, for example i8 at -128 and u64 at
// 18446744073709551615. "big" doesn't fit in 64 bits, and "seen" is half a second before the Unix
// epoch, so its nanosecond count is negative. "unknown" has nested values that must be skipped
// whole.
constexpr const char* kFull =
    R"({"_id":"a1","rank":2,"child":{"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,)"
    R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"f32":1.5,"f64":-0.25e-3,"b":true,)"
    R"("S":"caf\u00e9 \ud83d\ude00"},"maybe":{"i8":1},"shared":{"S":"new"},"leaves":[{"i8":2},{"u16":7}],)"
    R"("grid":[[1],[],[2,3]],"tags":["x"],"by_name":{"k":{"u8":1},"z":{"S":"zz"}},"counts":{"y":-4},)"
    R"("_source":{"title":"T","n":1.50,"big":123456789012345678901234,"list":[null,true,{"a":{}}]},)"
    R"("items":[1,"two",[3]],"any":{"k":[1e2,-0]},"blob":"3q2+7w==","wait":1500,)"
    R"("at":"2024-05-06T12:53:20.005+02:00","seen":"1969-12-31T23:59:59.5Z","tok":"abc","maybe_tok":"d",)"
    R"("quoted":"42","quoted_flag":"true","quoted_text":"\"q\"","quoted_ptr":"-7","label":"L",)"
    R"("note":"n","level":3,"-":"x","Hidden":"x","unknown":{"deep":[1,{"x":null}]}})";

// The flag pins down which path decides, so a direct decoder that gives up too often fails here
// even though the results still agree. In {"Rank":1,"rank":2} both keys find the same field: the
// first sets its bit in seen_, the second finds it set and Decode returns false. The repeated "a"
// in "_source" stays direct, because there the last value simply wins.
TEST(JsonDirectDecodeTest, TableOfTexts) {
  struct Row {
    const char* text;
    bool direct;  // whether the direct decoder decides it (else the Value path does)
  } rows[] = {
      {kFull, true},
      {"{}", true},
      {R"({"leaves":[],"grid":null,"tags":null,"by_name":null,"maybe":null,"shared":null,"label":null})", true},
      {R"({"child":null,"_source":null,"any":null,"items":null,"blob":null,"seen":null,"maybe_tok":null})", true},
      {R"({"RANK":3,"Child":{"I8":1,"s":"folded"},"NOTE":"fold","By_Name":{"K":{}}})", true},
      {R"({"counts":{"a":1,"b":2},"_source":{"a":1,"a":2},"any":{"x":1,"x":[2]}})", true},
      {R"({"blob":[1,2,255],"at":"2024-02-29T00:00:00Z","wait":-1})", true},
      {R"({"quoted":"null","quoted_ptr":"null","quoted_text":"null","quoted_flag":null})", true},
      {"  {\"rank\" : 1 ,\n\"tags\":[ \"a\" ]}\t", true},
      // The Value path decides: order-dependent or failing texts.
      {R"({"rank":1,"rank":2})", false},
      {R"({"Rank":1,"rank":2})", false},
      {R"({"rank":2,"Rank":1})", false},
      {R"({"counts":{"a":1,"a":2}})", false},
      {R"({"child":{"u8":256},"rank":5})", false},
      {R"({"child":{"i8":1.5}})", false},
      {R"({"child":{"f32":3.5e38}})", false},
      {R"({"child":{"f64":1e400}})", false},
      {R"({"rank":"1","_id":"kept going"})", false},
      {R"({"tok":1})", false},
      {R"({"blob":"QQ"})", false},
      {R"({"at":"2023-02-29T00:00:00Z"})", false},
      {R"({"at":5})", false},
      {R"({"quoted":5})", false},
      {R"({"quoted":"1.5"})", false},
      {R"({"quoted_flag":"1"})", false},
      {R"({"tags":"a"})", false},
      {R"({"leaves":[{"i8":1},5]})", false},
      {R"({"child":{"S":"\ud800"}})", false},
      {R"({"rank":1,})", false},
      {R"({"rank":1} x)", false},
      {R"({"rank":1)", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"5", false},
      {"null", false},
      {R"([])", false},
  };
  for (const auto& row : rows) {
    for (const auto& seed : kSeeds) {
      SCOPED_TRACE(row.text);
      const bool direct = ExpectSame<Everything>(row.text, seed);
      // A present std::shared_ptr is shared with others: never decoded into
      // in place, so such seeds go to the Value path when the text reaches it.
      if (&seed != &kSeeds[2]) {
        EXPECT_EQ(direct, row.direct);
      }
    }
  }
}

// No path is expected here, as many pairs of text and target don't fit; only equal outcomes are
// checked. For the first text into the vector, the second element has both "S" and "s", so the
// direct decoder stops there and the seed's two elements must come back.
TEST(JsonDirectDecodeTest, OtherTargets) {
  const char* texts[] = {
      R"([{"i8":1},{"S":"x","s":"y"},{}])", R"([{"u8":-1}])", R"({"a":{"i16":2},"b":{"b":false}})",
      R"({"a":[1,{"b":null}],"c":"d"})", R"([1,2.5,"x",null])", "[]", "{}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExpectSame<std::vector<Leaf>>(text, [] { return std::vector<Leaf>(2); });
    ExpectSame<std::map<std::string, Leaf>>(text, [] { return std::map<std::string, Leaf>{{"a", Leaf{}}}; });
    ExpectSame<lang::Value>(text, [] { return lang::Value(); });
    // The seed holds "a" already, so the members are first built into a separate map and then put
    // over the old ones; a text that fails midway leaves the old map alone.
    ExpectSame<lang::Map>(text, [] { return lang::Map{{"a", lang::Value("old")}}; });
    // The optional starts absent and is created before its content is decoded, so a failure inside
    // must leave it absent again.
    ExpectSame<std::optional<Everything>>(text, [] { return std::optional<Everything>(); });
  }
}

// Random texts built from the target's description: mostly the right kinds
// under exact, case-folded, duplicate and unknown keys, with wrong kinds,
// boundary numbers and broken bytes mixed in.
class TextMaker {
 public:
  // A fixed seed gives the same texts on each run with one standard library. The distributions'
  // algorithms are left to the implementation, so another library may give other texts.
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  // Half of the texts are clean: every value of its member's kind and in
  // range, so that the direct decoder decides them unless keys collide.
  std::string Make(const lang::TypeInfo& t) {
    // The mode is drawn once per text and read by the emitters below, so a text doesn't switch
    // modes halfway.
    clean_ = Chance(50);
    std::string out;
    Emit(t, out, 0);
    // About 7.5% of all texts get a changed byte or a cut: 15% of the half that isn't clean.
    if (!clean_ && Chance(15)) Damage(out);
    return out;
  }

 private:
  // Neighbours straddle the limits: 127 fits int8_t and 128 doesn't, 255 fits uint8_t and 256
  // doesn't. The last three entries are not JSON numbers at all, so they cause syntax errors
  // rather than type errors.
  static constexpr const char* kNumbers[] = {
      "0", "-0", "1", "-1", "127", "128", "-129", "255", "256", "32767", "65536", "2147483648",
      "4294967296", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "1.5", "1e2", "-2.5e-3", "3.5e38", "1e308", "1e400", "5e-324", "1E+2",
      "0.714006105091004014094001", "12345678901234567890123", "007", "1.", "-"};
  // Entries are raw JSON with their own quotes and escapes, and are appended as they stand.
  static constexpr const char* kStrings[] = {
      R"("")", R"("x")", R"("A")", R"("\u00e9t\u00e9")", R"("\ud83d\ude00")", R"("\ud800")",
      R"("2024-05-06T12:53:20.005Z")", R"("2023-02-29T00:00:00Z")", R"("2024-01-01T00:00:00+01:00")",
      R"("3q2+7w==")", R"("QQ")", R"("42")", R"("-7")", R"("1.5")", R"("true")", R"("null")",
      R"("\"q\"")", R"("<&>\t\n")", "\"\xC3\xA9\"", R"("\u0000")"};
  static constexpr const char* kKeys[] = {"a", "b", "A", "k", "_id", "S", "s", "x", "\\u0061"};

  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // n must be at least 1, since n - 1 would wrap around for 0. Used as a count, Pick(4) gives 0 to
  // 3.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class A>
  const char* From(const A& pool) {
    return pool[Pick(std::size(pool))];
  }

  void Any(std::string& out, int depth) {
    // Beyond depth 3 only cases 0 to 3 can be picked, all of them scalars, which ends the nesting.
    switch (Pick(depth > 3 ? 4 : 6)) {
      case 0:
        if (clean_) Clean(lang::TypeOf<double>(), out);
        else out += From(kNumbers);
        return;
      case 1:
        if (clean_) Clean(lang::TypeOf<std::string>(), out);
        else out += From(kStrings);
        return;
      case 2: out += Chance(50) ? "true" : "false"; return;
      case 3: out += "null"; return;
      case 4: {
        out += '[';
        for (size_t i = 0, n = Pick(4); i < n; ++i) {
          if (i) out += ',';
          Any(out, depth + 1);
        }
        out += ']';
        return;
      }
      default: {
        out += '{';
        for (size_t i = 0, n = Pick(4); i < n; ++i) {
          if (i) out += ',';
          out += '"';
          out += From(kKeys);
          out += "\":";
          Any(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  // A JSON string holding the text of a scalar, for ",string" members.
  void Quoted(const lang::TypeInfo& t, std::string& out, int depth) {
    // The value is first written as plain JSON and then escaped as one string: 42 becomes "42",
    // and the string "x" becomes "\"x\"".
    std::string inner;
    if (!clean_ && Chance(10)) Any(inner, depth);
    else Emit(t, inner, depth);
    json::internal::AppendString(out, inner);
  }

  // A value of t's kind that decodes without an error.
  void Clean(const lang::TypeInfo& t, std::string& out) {
    // These fit a float and so serve doubles as well; kDoubles is kept apart because 1e308
    // overflows a float.
    static constexpr const char* kFloats[] = {"1.5", "-0", "0.1", "1e-45", "3.4e38", "12345678901234567890123",
                                              "2.5E-3"};
    static constexpr const char* kDoubles[] = {"1e308", "5e-324", "0.714006105091004014094001", "-1.25"};
    static constexpr const char* kTimes[] = {R"("2024-05-06T12:53:20.005Z")", R"("2024-01-01T00:00:00+01:00")",
                                             R"("1969-12-31T23:59:59.123456789-00:30")"};
    static constexpr const char* kText[] = {R"("")", R"("x")", R"("\u00e9t\u00e9")", R"("\ud83d\ude00")",
                                            R"("<&>\t\n")", "\"\xC3\xA9\"", R"("42")", R"("\"q\"")"};
    // Three times in ten the result is one of the two ends, which a uniform draw over 64 bits
    // would almost never hit. The cast of hi is valid because the signed kinds pass at most
    // INT64_MAX; unsigned kinds pass lo = 0 and take the uint64_t branch.
    auto integer = [&](int64_t lo, uint64_t hi) {
      if (Chance(30)) {
        out += Chance(50) ? std::to_string(lo) : std::to_string(hi);
      } else if (lo < 0) {
        out += std::to_string(std::uniform_int_distribution<int64_t>(lo, static_cast<int64_t>(hi))(rng_));
      } else {
        out += std::to_string(std::uniform_int_distribution<uint64_t>(0, hi)(rng_));
      }
    };
    switch (t.repr) {
      case lang::Repr::Int8: return integer(INT8_MIN, INT8_MAX);
      case lang::Repr::Int16: return integer(INT16_MIN, INT16_MAX);
      case lang::Repr::Int32: return integer(INT32_MIN, INT32_MAX);
      case lang::Repr::Int64:
      case lang::Repr::Duration: return integer(INT64_MIN, INT64_MAX);
      case lang::Repr::Uint8: return integer(0, UINT8_MAX);
      case lang::Repr::Uint16: return integer(0, UINT16_MAX);
      case lang::Repr::Uint32: return integer(0, UINT32_MAX);
      case lang::Repr::Uint64: return integer(0, UINT64_MAX);
      case lang::Repr::Float32: out += From(kFloats); return;
      case lang::Repr::Float64: out += Chance(50) ? From(kFloats) : From(kDoubles); return;
      case lang::Repr::Time: out += From(kTimes); return;
      case lang::Repr::Bytes: out += Chance(50) ? R"("3q2+7w==")" : R"("")"; return;
      default: out += From(kText); return;
    }
  }

  void Emit(const lang::TypeInfo& t, std::string& out, int depth) {
    // Any ignores t, so this is where wrong kinds come from. Past depth 5 it also stops the
    // descent, since Any writes only scalars that deep.
    if (!clean_ && (Chance(4) || depth > 5)) return Any(out, depth);
    // A clean text never gets null at its root, because DecodeDirect refuses a scalar root and the
    // text would tell nothing about the direct path. Deep inside a clean text null takes over to
    // end the nesting, except for a Value, which Any already limits to scalars.
    if ((Chance(4) && !(clean_ && depth == 0)) || (clean_ && depth > 5 && t.repr != lang::Repr::Value)) {
      out += "null";
      return;
    }
    if (clean_ && t.repr != lang::Repr::Bool && t.repr != lang::Repr::Value && t.repr != lang::Repr::Optional &&
        t.repr != lang::Repr::SharedPtr && t.repr != lang::Repr::Record && t.repr != lang::Repr::Vector &&
        t.repr != lang::Repr::Map && !(t.repr == lang::Repr::Bytes && Chance(20))) {
      return Clean(t, out);
    }
    switch (t.repr) {
      case lang::Repr::Bool: out += Chance(50) ? "true" : "false"; return;
      case lang::Repr::String:
      case lang::Repr::Custom:
      case lang::Repr::Time:
      case lang::Repr::Bytes:
        // The break leads to the list writer after the switch, where bytes use uint8_t as the
        // element type instead of t.elem.
        if (t.repr == lang::Repr::Bytes && Chance(20)) break;
        out += From(kStrings);
        return;
      case lang::Repr::Value: return Any(out, depth);
      case lang::Repr::Optional:
      // The depth is passed on unchanged because a pointer adds no level to the text; the decoder
      // counts it the same way.
      case lang::Repr::SharedPtr: return Emit(*t.elem, out, depth);
      case lang::Repr::Record: return Record(t, out, depth);
      case lang::Repr::Vector: break;
      case lang::Repr::Map: {
        out += '{';
        for (size_t i = 0, n = Pick(4); i < n; ++i) {
          if (i) out += ',';
          out += '"';
          // i is at most 2 here, so a clean map gets "a", "b" and "A" in turn: distinct keys,
          // since map keys are not case-folded as record keys are.
          out += clean_ ? kKeys[i] : From(kKeys);
          out += "\":";
          Emit(*t.elem, out, depth + 1);
        }
        out += '}';
        return;
      }
      default: out += From(kNumbers); return;
    }
    // Vectors, and bytes as a list of numbers.
    const lang::TypeInfo& elem = t.repr == lang::Repr::Bytes ? lang::TypeOf<uint8_t>() : *t.elem;
    out += '[';
    // There are 0 to 4 elements, so a seeded vector of 3 can be cut, keep its length or grow.
    for (size_t i = 0, n = Pick(5); i < n; ++i) {
      if (i) out += ',';
      Emit(elem, out, depth + 1);
    }
    out += ']';
  }

  void Record(const lang::TypeInfo& t, std::string& out, int depth) {
    // Walking the plan gives the names the decoder looks up, with base and inlined members already
    // among the record's own.
    const auto& plan = json::internal::PlanOf(*t.record);
    out += '{';
    bool first = true;
    auto key = [&](std::string_view k) {
      if (!first) out += ',';
      first = false;
      json::internal::AppendString(out, k);
      out += Chance(10) ? " : " : ":";
    };
    for (const auto& f : plan.fields) {
      if (!Chance(60)) continue;
      // A second copy makes the direct decoder give up on the record. It is rare in clean texts
      // (1%) so that most of them aren't lost to collisions, and more common in the rest (8%).
      for (int copies = Chance(clean_ ? 1 : 8) ? 2 : 1; copies > 0; --copies) {
        // The name is copied afresh for each duplicate, so the pair can differ in case, such as
        // "rank" and "RaNk", and still land on one field.
        std::string name = f.name;
        if (Chance(clean_ ? 1 : 10)) {
          for (char& c : name) c = Chance(50) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
        key(name);
        if (f.quoted && (clean_ || !Chance(10))) Quoted(*f.type, out, depth + 1);
        else Emit(*f.type, out, depth + 1);
      }
    }
    if (Chance(20)) {
      // "unknown" matches no field of the records used here. A key from the pool may match one, as
      // "_id" or "s" can, and then adds a collision or a value of the wrong kind.
      key(clean_ ? "unknown" : From(kKeys));
      Any(out, depth + 1);
    }
    out += '}';
  }

  void Damage(std::string& s) {
    // The last byte, 0x80, is a continuation byte that is invalid UTF-8 when it stands alone.
    static constexpr std::string_view kBytes = "{}[]:,\"\\ 0-e.a\x80";
    // One past the end is allowed: an insert then appends, while the other three cases leave the
    // text as it was.
    const size_t at = Pick(s.size() + 1);
    switch (Pick(4)) {
      case 0:
        if (at < s.size()) s.erase(at, 1);
        return;
      case 1: s.insert(at, 1, kBytes[Pick(kBytes.size())]); return;
      case 2: s.resize(at); return;
      default:
        if (at < s.size()) s[at] = kBytes[Pick(kBytes.size())];
    }
  }

  // All draws share this one state, so adding or removing a single draw changes every text that
  // follows.
  std::mt19937 rng_;
  bool clean_ = false;
};

template <class T>
void RandomTexts(uint32_t seed, int count, const std::function<T()>& make) {
  TextMaker maker(seed);
  int direct = 0;
  // The loop ends at the first failure, so one bad text doesn't bury the log. HasFailure covers
  // the whole test: a later call in the same test then makes no texts, and its count check fails
  // as a consequence.
  for (int i = 0; i < count && !testing::Test::HasFailure(); ++i) {
    if (ExpectSame<T>(maker.Make(lang::TypeOf<T>()), make)) ++direct;
  }
  // Both paths must have been taken for the comparison to mean anything.

  EXPECT_GT(direct, 0);
  EXPECT_LT(direct, count);
}

TEST(JsonDirectDecodeTest, RandomTextsIntoEveryMemberKind) {
  RandomTexts<Everything>(1, 3000, kSeeds[0]);
  RandomTexts<Everything>(2, 2000, kSeeds[1]);
  // Fewer texts reach the direct path with this seed: "shared" and "label" are each left out 40%
  // of the time, so both are missing in only about 16% of the records.
  RandomTexts<Everything>(3, 500, kSeeds[2]);
}

TEST(JsonDirectDecodeTest, RandomTextsIntoContainers) {
  RandomTexts<std::vector<Leaf>>(4, 1000, [] { return std::vector<Leaf>(3); });
  // The seed has a filled record under "a", so texts with that key meet existing content while
  // other keys add new entries.
  RandomTexts<std::map<std::string, Everything>>(5, 1000, [] {
    return std::map<std::string, Everything>{{"a", Filled()}};
  });
}

}  // namespace jsondecodetest
