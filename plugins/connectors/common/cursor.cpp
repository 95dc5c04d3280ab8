/*
 * Turns the values of a source's incremental-sync property into ordered watermarks and carries
 * them to and from storage. A raw value is normalised into a pair, the text to store and the typed
 * value to compare, and decoding makes the way back from the text. Two watermarks are ordered by
 * the property first and by the tie value when the property is equal. The serializer joins these
 * steps, and the state manager loads and saves the result per connector and datasource, falling
 * back to a configured starting point. Type names are normalised before use, so writing, reading
 * and comparing agree on them.
 */
#include "plugins/connectors/common/cursor.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/orm.h"
#include "framework/core/util/numbers.h"
#include "framework/core/util/strings.h"
#include "plugins/connectors/common/transformer.h"

namespace plugins::connectors::common {

namespace util = framework::core::util;

namespace {

using Int128 = __int128;

// Go's zero time (January 1 of year 1, UTC): what a value that is no time
// counts as in comparisons.
lang::Time ZeroTime() {
  using namespace std::chrono;
  return time_point_cast<lang::Time::duration>(sys_days(std::chrono::year(1) / 1 / 1));
}

lang::Time FromMillis(int64_t ms) { return lang::Time(std::chrono::milliseconds(ms)); }

// Splits before converting, so the whole seconds stay exact and only the fraction is scaled. Both
// parts keep the sign: -1.5 becomes -1 s and -500,000,000 ns, which add up correctly.
lang::Time FromSeconds(double seconds) {
  double whole = 0;
  const double frac = std::modf(seconds, &whole);
  return lang::Time(std::chrono::seconds(static_cast<int64_t>(whole)) +
                    std::chrono::nanoseconds(static_cast<int64_t>(frac * 1e9)));
}

std::string TimeText(lang::Time t) { return lang::FormatTime(t, lang::kRFC3339Nano); }

// Precision -1 asks for the fewest digits that read back as the same double, so storing and
// decoding a float watermark does not shift it.
std::string FloatText(double f) { return lang::FormatFloat(f, 'f', -1, 64); }

// A decimal integer with an optional sign, as Go's strconv parses it.
enum class IntParse { Ok, Syntax, Range };
IntParse ParseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  // std::from_chars takes a leading minus but not a plus, so the plus is removed by hand; a second
  // one is then refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return IntParse::Syntax;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // On overflow from_chars still moves past all the digits, so the end is checked before the error
  // code. 99999999999999999999 is reported as Range, while the same digits followed by x are
  // Syntax.
  if (p != digits.data() + digits.size()) return IntParse::Syntax;
  if (ec == std::errc::result_out_of_range) return IntParse::Range;
  return ec == std::errc() ? IntParse::Ok : IntParse::Syntax;
}

// The integer of a text: Int64, Uint64 above the signed range, or the
// nearest limit beyond that. Nothing for a text that is no integer.
std::optional<lang::Value> IntegerOfText(std::string_view s) {
  int64_t v = 0;
  switch (ParseInt64(s, v)) {
    case IntParse::Ok: return lang::Value::Int64(v);
    case IntParse::Syntax: return std::nullopt;
    case IntParse::Range: break;
  }
  // What gets here is well formed but outside the signed range. 9223372036854775808 becomes a
  // Uint64, and -9223372036854775809 is held at the int64 minimum.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits[0] == '-') return lang::Value::Int64(std::numeric_limits<int64_t>::min());
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec == std::errc() && p == digits.data() + digits.size()) return lang::Value::Uint64(u);
  return lang::Value::Int64(std::numeric_limits<int64_t>::max());
}

std::optional<double> FloatOfText(std::string_view s) {
  // Without this check an empty text would pass as 0, because strtod consumes nothing and its end
  // pointer then equals the end of the text.
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise. The end check below
  // refuses leftovers, as in 1.5x.
  std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// Go's strconv.ParseBool.
std::optional<bool> BoolOfText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The integer of a value held by the source: signed and unsigned widths.
std::optional<lang::Value> SourceInteger(const lang::Value& v) {
  // Yields an unsigned Value solely for numbers above the int64 maximum, as IntegerOfText does.
  // SaturatedInt64 relies on this: it takes an unsigned kind to mean too large without looking at
  // the number.
  if (v.IsSignedInt()) return lang::Value::Int64(v.AsInt());
  if (v.IsUnsignedInt()) {
    const uint64_t u = v.AsUint();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return lang::Value::Int64(static_cast<int64_t>(u));
    return lang::Value::Uint64(u);
  }
  return std::nullopt;
}

int64_t SaturatedInt64(const lang::Value& integer) {
  if (integer.IsUnsignedInt()) return std::numeric_limits<int64_t>::max();
  return integer.AsInt();
}

std::string IntegerText(const lang::Value& integer) {
  if (integer.IsUnsignedInt()) return std::to_string(integer.AsUint());
  return std::to_string(integer.AsInt());
}

template <class T>
int Order(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Widens to 128 bits so signed and unsigned 64-bit numbers compare without wrapping:
// 9223372036854775808 sorts above every int64 and -1 sorts below 0. Floats lose their fraction,
// text is parsed, and whatever is no number counts as 0.
Int128 ToInt128(const lang::Value& v) {
  if (v.IsSignedInt()) return v.AsInt();
  if (v.IsUnsignedInt()) return static_cast<Int128>(v.AsUint());
  if (v.IsFloat()) {
    const double f = v.AsFloat();
    if (std::isnan(f)) return 0;
    // The largest Int128 is about 1.701e38, and casting a double beyond it is undefined, so values
    // from 1.7e38 on are set to the limit first.
    if (f >= 1.7e38) return std::numeric_limits<Int128>::max();
    if (f <= -1.7e38) return std::numeric_limits<Int128>::min();
    return static_cast<Int128>(std::trunc(f));
  }
  if (v.IsString()) {
    if (auto i = IntegerOfText(util::TrimSpaces(v.AsString()))) return ToInt128(*i);
  }
  return 0;
}

// Integers beyond 2^53 may round here, so neighbours can compare equal as floats: 9007199254740993
// becomes 9007199254740992. Text that is no number counts as 0.
double ToFloat(const lang::Value& v) {
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint());
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsString()) {
    if (auto f = FloatOfText(util::TrimSpaces(v.AsString()))) return *f;
  }
  return 0;
}

bool ToBool(const lang::Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsSignedInt()) return v.AsInt() != 0;
  if (v.IsUnsignedInt()) return v.AsUint() != 0;
  if (v.IsString()) return BoolOfText(v.AsString()).value_or(false);
  return false;
}

// NaN sorts below every number and equals itself. Order alone would call it equal to everything,
// since both of its less-than tests fail, and sorting would lose a consistent order.
int CompareFloats(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? 0 : (na ? -1 : 1);
  return Order(a, b);
}

}  // namespace

// Unknown and empty names become the string type. Stored types pass through here again on
// decoding, so each type constant must map to itself; a new type needs its own name in these
// lists.
std::string NormalizePropertyType(std::string_view type) {
  const std::string t = lang::ToLowerASCII(util::TrimSpaces(type));
  if (t == "int" || t == "long" || t == "integer") return std::string(kCursorTypeInt);
  if (t == "float" || t == "double" || t == "decimal") return std::string(kCursorTypeFloat);
  if (t == "bool" || t == "boolean") return std::string(kCursorTypeBool);
  if (t == "datetime" || t == "timestamp" || t == "date" || t == "time") return std::string(kCursorTypeDatetime);
  return std::string(kCursorTypeString);
}

lang::Result<lang::Time> ParseTimeString(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      lang::kRFC3339Nano,
      lang::kRFC3339,
      "2006-01-02 15:04:05.999999999 -0700 MST",
      "2006-01-02 15:04:05 -0700 MST",
      "Mon, 02 Jan 2006 15:04:05 -0700",
      "Mon, 02 Jan 2006 15:04:05 MST",
      "2006-01-02 15:04:05",
      "2006-01-02",
  };
  const std::string trimmed = util::TrimSpaces(text);
  // The first layout that fits wins. A bare date such as 2024-03-05 is refused by all the others
  // and is read by the last one.
  for (std::string_view layout : kLayouts) {
    auto t = lang::ParseTime(layout, trimmed);
    if (t) return *t;
  }
  return lang::Fail(lang::Errorf("unable to parse time value %q", text));
}

// The kind of the value mostly outweighs the property type: an integer stays an integer even for a
// string property. The exception is a datetime property, where integers are Unix milliseconds and
// floats are Unix seconds. Both 1700000000000 and 1700000000.0 thus give 2023-11-14T22:13:20Z.
// Null is an error, not an empty watermark.
lang::Result<NormalizedCursorValue> NormalizeCursorValue(const lang::Value& value, std::string_view propertyType) {
  if (value.IsNull()) return lang::Fail(lang::NewError("cursor value is nil"));
  auto make = [](std::string_view type, std::string text, lang::Value v) {
    return NormalizedCursorValue{StoredCursorValue{std::string(type), std::move(text), ""}, std::move(v)};
  };
  auto datetime = [&](lang::Time t) { return make(kCursorTypeDatetime, TimeText(t), lang::Value(t)); };
  if (value.kind() == lang::Kind::Time) return datetime(value.AsTime());
  const std::string type = NormalizePropertyType(propertyType);
  if (auto integer = SourceInteger(value)) {
    if (type == kCursorTypeDatetime) return datetime(FromMillis(SaturatedInt64(*integer)));
    return make(kCursorTypeInt, IntegerText(*integer), *integer);
  }
  if (value.IsFloat()) {
    const double f = value.AsFloat();
    if (type == kCursorTypeDatetime) return datetime(FromSeconds(f));
    return make(kCursorTypeFloat, FloatText(f), lang::Value::Float64(f));
  }
  if (value.IsBool()) return make(kCursorTypeBool, value.AsBool() ? "true" : "false", value);

  const std::string text = TextOf(value);
  const std::string trimmed = util::TrimSpaces(text);
  auto invalid = [&] { return lang::Fail(lang::Errorf("invalid cursor value %q for type %s", text, type)); };
  if (type == kCursorTypeFloat) {
    auto f = FloatOfText(trimmed);
    if (!f) return invalid();
    return make(kCursorTypeFloat, FloatText(*f), lang::Value::Float64(*f));
  }
  if (type == kCursorTypeDatetime) {
    // Digits alone are read as milliseconds, just like an integer from the source, and not as a
    // date: 2024 means 2.024 seconds after the start of 1970.
    if (util::AllDigits(trimmed)) {
      auto ms = IntegerOfText(trimmed);
      return datetime(FromMillis(SaturatedInt64(*ms)));
    }
    auto t = ParseTimeString(trimmed);
    if (!t) return lang::Fail(lang::Errorf("unable to convert value %v to datetime: %w", value, t.error()));
    return datetime(*t);
  }
  if (type == kCursorTypeInt) {
    auto i = IntegerOfText(trimmed);
    if (!i) return invalid();
    // The text is written anew from the number, so +7, 007 and 7 with spaces around it are all
    // stored as 7.
    return make(kCursorTypeInt, IntegerText(*i), *i);
  }
  // Strings keep their surrounding spaces, unlike the parsed types above, so the watermark equals
  // what the source holds.
  return make(kCursorTypeString, text, lang::Value(text));
}

// Reads back what NormalizeCursorValue wrote, so it is stricter: nothing is trimmed, and text that
// does not fit the type is an error and not a zero. A given property type outweighs the stored
// one; ties are decoded with an empty type and so by the type recorded with them. A null pointer
// gives a null value.
lang::Result<lang::Value> DecodeCursorValue(const StoredCursorValue* stored, std::string_view propertyType) {
  if (stored == nullptr) return lang::Value();
  const std::string type = NormalizePropertyType(propertyType.empty() ? stored->Type : propertyType);
  const std::string& text = stored->Value;
  if (type == kCursorTypeInt) {
    int64_t v = 0;
    switch (ParseInt64(text, v)) {
      case IntParse::Ok: return lang::Value::Int64(v);
      case IntParse::Syntax: return lang::Fail(lang::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
      case IntParse::Range: break;
    }
    // Unsigned watermarks above the signed range are kept as they are.
    uint64_t u = 0;
    // 9223372036854775808 is accepted here as a Uint64. A number below the int64 minimum still
    // fails, because from_chars takes no minus sign for an unsigned type.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
    if (ec == std::errc() && p == text.data() + text.size()) return lang::Value::Uint64(u);
    return lang::Fail(lang::Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  }
  if (type == kCursorTypeBool) {
    if (auto b = BoolOfText(text)) return lang::Value(*b);
    return lang::Fail(lang::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
  }
  if (type == kCursorTypeFloat) {
    if (auto f = FloatOfText(text)) return lang::Value::Float64(*f);
    return lang::Fail(lang::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  }
  if (type == kCursorTypeDatetime) {
    // Accepts just the layout that TimeText writes, not the wider list of ParseTimeString.
    // FromResume decodes through here too, so a datetime starting point must be written in this
    // form.
    auto t = lang::ParseTime(lang::kRFC3339Nano, text);
    if (!t) return lang::Fail(t.error());
    return lang::Value(*t);
  }
  return lang::Value(text);
}

// Cannot fail: a value that does not fit the type takes part as 0, false or the zero time. Under
// the string type the printed texts are compared, so 10 sorts before 9; numeric properties need a
// numeric type to be ordered by size.
int CompareValues(const lang::Value& left, const lang::Value& right, std::string_view propertyType) {
  const std::string type = NormalizePropertyType(propertyType);
  if (type == kCursorTypeInt) return Order(ToInt128(left), ToInt128(right));
  if (type == kCursorTypeBool) {
    const bool a = ToBool(left), b = ToBool(right);
    if (a == b) return 0;
    return a ? 1 : -1;
  }
  if (type == kCursorTypeFloat) return CompareFloats(ToFloat(left), ToFloat(right));
  if (type == kCursorTypeDatetime) {
    const lang::Time a = left.kind() == lang::Kind::Time ? left.AsTime() : ZeroTime();
    const lang::Time b = right.kind() == lang::Kind::Time ? right.AsTime() : ZeroTime();
    return Order(a, b);
  }
  return Order(lang::Sprint(left), lang::Sprint(right));
}

// A missing watermark sorts before an existing one. The tie decides between records with the same
// property value, such as two changed at the same instant.
int CompareCursors(const CursorWatermark* left, const CursorWatermark* right, std::string_view propertyType) {
  if (left == nullptr && right == nullptr) return 0;
  if (left == nullptr) return -1;
  if (right == nullptr) return 1;
  std::string type(propertyType);
  // Used when the caller names no type. If the left side has no stored cursor either, the type
  // stays empty and the comparison is by text.
  if (type.empty() && left->Stored) type = left->Stored->Property.Type;
  if (int c = CompareValues(left->Property, right->Property, type); c != 0) return c;
  const lang::Value& a = left->Tie;
  const lang::Value& b = right->Tie;
  // The left tie's kind picks the comparison, and a right tie of another kind counts as that
  // kind's zero value: 5 against a text is compared as 5 against 0.
  if (a.IsInteger()) return Order(ToInt128(a), b.IsInteger() ? ToInt128(b) : Int128(0));
  if (a.IsFloat()) return CompareFloats(a.AsFloat(), b.IsFloat() ? b.AsFloat() : 0.0);
  if (a.kind() == lang::Kind::Time) return Order(a.AsTime(), b.kind() == lang::Kind::Time ? b.AsTime() : ZeroTime());
  if (a.IsString()) return Order(a.AsString(), b.IsString() ? b.AsString() : std::string());
  if (a.IsNull() && b.IsNull()) return 0;
  return Order(lang::Sprint(a), lang::Sprint(b));
}

// An empty name becomes the string type here, so a serializer made this way decodes properties by
// its own type and not by the stored one.
CursorSerializer NewCursorSerializer(std::string_view propertyType) {
  return CursorSerializer{NormalizePropertyType(propertyType)};
}

// Fills the stored text and the typed value together, so the two stay in step. A null property
// fails; a null tie is allowed and leaves both tie fields unset.
lang::Result<CursorWatermark> CursorSerializer::FromValue(const lang::Value& property, const lang::Value& tie) const {
  auto p = NormalizeCursorValue(property, PropertyType);
  if (!p) return lang::Fail(p.error());
  CursorWatermark w;
  w.Stored = StoredCursor{p->Stored, std::nullopt};
  w.Property = p->Value;
  if (!tie.IsNull()) {
    // With an empty type the tie's own kind decides: the integer 42 is stored as an int, the text
    // 42 as a string.
    auto t = NormalizeCursorValue(tie, "");
    if (!t) return lang::Fail(t.error());
    w.Stored->Tie = t->Stored;
    w.Tie = t->Value;
  }
  return w;
}

lang::Result<std::optional<CursorWatermark>> CursorSerializer::FromStored(const StoredCursor* stored) const {
  if (stored == nullptr) return std::optional<CursorWatermark>();
  auto p = DecodeCursorValue(&stored->Property, PropertyType);
  if (!p) return lang::Fail(p.error());
  CursorWatermark w;
  // The stored form is kept as it was read, so saving an unchanged watermark writes the same text
  // again.
  w.Stored = *stored;
  w.Property = *p;
  if (stored->Tie) {
    auto t = DecodeCursorValue(&*stored->Tie, "");
    if (!t) return lang::Fail(t.error());
    w.Tie = *t;
  }
  return std::optional<CursorWatermark>(std::move(w));
}

// Decoding checks the configured text against the type, and normalising then gives it the form a
// source value would have: for a float property 1e3 is stored as 1000. Blank text means no
// starting point. The watermark has no tie, since the setting holds a single value.
lang::Result<std::optional<CursorWatermark>> CursorSerializer::FromResume(std::string_view text) const {
  const std::string trimmed = util::TrimSpaces(text);
  if (trimmed.empty()) return std::optional<CursorWatermark>();
  const std::string type = PropertyType.empty() ? std::string(kCursorTypeString) : PropertyType;
  StoredCursorValue stored{type, trimmed, ""};
  auto decoded = DecodeCursorValue(&stored, type);
  if (!decoded) return lang::Fail(decoded.error());
  auto normalised = NormalizeCursorValue(*decoded, type);
  if (!normalised) return lang::Fail(normalised.error());
  CursorWatermark w;
  w.Stored = StoredCursor{normalised->Stored, std::nullopt};
  w.Property = normalised->Value;
  return std::optional<CursorWatermark>(std::move(w));
}

lang::Result<std::optional<CursorWatermark>> CursorStateManager::Load(const lang::Context& ctx,
                                                                      std::string_view property) const {
  auto state = StateStore.Load(ctx, ConnectorID, DatasourceID);
  if (!state) {
    // No record is the normal state before the first save, so it gives an empty result; other
    // store errors are passed on.
    if (state.error().Error() == "record not found" || orm::IsRecordNotFound(state.error())) {
      return std::optional<CursorWatermark>();
    }
    return lang::Fail(state.error());
  }
  const std::string wanted = util::TrimSpaces(property);
  // A cursor saved for another property is ignored, because its values say nothing about the new
  // one. If the setting changes from updated_at to created_at, the saved updated_at watermark is
  // passed over.
  if (!*state || !(*state)->Cursor || wanted.empty() || wanted != util::TrimSpaces((*state)->Property)) {
    return std::optional<CursorWatermark>();
  }
  return Serializer.FromStored(&*(*state)->Cursor);
}

lang::error CursorStateManager::Save(const lang::Context& ctx, std::string_view property,
                                     const CursorWatermark* watermark) const {
  // With nothing to store this reports success without writing, so the watermark saved earlier
  // stays in force.
  if (watermark == nullptr || !watermark->Stored) return nullptr;
  SyncState state;
  state.ConnectorID = ConnectorID;
  state.DatasourceID = DatasourceID;
  state.Mode = std::string(kModePropertyWatermark);
  state.Property = std::string(property);
  // Just the stored form is written; Load rebuilds the typed values from it through FromStored.
  state.Cursor = watermark->Stored;
  return StateStore.Save(ctx, &state);
}

// Saved progress comes before the configured starting point, so ResumeFrom has no effect once a
// watermark for this property exists. A failed load is returned and not covered by the fallback,
// which would otherwise send a running sync back to its starting point.
lang::Result<std::optional<CursorWatermark>> CursorStateManager::LoadWithFallback(const lang::Context& ctx,
                                                                                  const IncrementalConfig& cfg) const {
  auto loaded = Load(ctx, cfg.Property);
  if (!loaded) return lang::Fail(loaded.error());
  if (*loaded) return loaded;
  if (cfg.ResumeFrom.empty()) return std::optional<CursorWatermark>();
  return Serializer.FromResume(cfg.ResumeFrom);
}

}  // namespace plugins::connectors::common
