// File: format.h
// The Go-style formatter. Messages keep the system's Go format strings
// verbatim and are formatted at run time:
//
//   lang::Sprintf("elasticsearch config [%v] was not found", id);
//   lang::Sprint("a", 1, 2, "b");            // "a1 2b": Go's Sprint spacing
//   lang::Errorf("open %s: %w", path, err);   // Go's fmt.Errorf, %w wraps
//
// Verbs: %v %+v %#v %T %% %t %d %b %o %O %x %X %c %q %U %e %E %f %F %g %G %s %p
// with flags + - # space 0, width and precision (also `*`). Errors print
// through ErrorObject::Format, records through their description, and types
// with a `std::string String() const` member through it (Go's Stringer).
// A missing argument prints "%!v(MISSING)", an extra one "%!(EXTRA type=value)".
// Records print as Go prints structs ({a 1}, %+v {Name:a Age:1}, %#v
// util.T{Name:"a", Age:1}; embedded records nested as Go's embedding). One
// difference: a present pointer member prints as &{...}, where Go would print
// an address.
// %v of a float is Go's shortest 'g' form: the exponent form when the decimal
// exponent is < -4 or >= 6 ("1e+06", "1.234567e+06", "1e-05"; "100000",
// "0.0001" stay plain). The 1e21 cut-off belongs to JSON, not to %v.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace framework::core::lang {

struct FormatSpec {
  char verb = 'v';
  bool plus = false, sharp = false, minus = false, space = false, zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Anything with a Go String() method.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

namespace internal {
// Native types for errors and Stringers, so they travel inside a Value.
// ErrorArg of a null error is a null Value (prints "<nil>").
Value ErrorArg(const error& err);
// The error carried by a Value made by ErrorArg; null for any other Value.
error ErrorFromValue(const Value& v);
template <Stringer T>
Value StringerArg(const T& t);
}  // namespace internal

// Converts one formatter argument to a Value that may borrow it (valid for the
// duration of the call only). Overload ToFormatArg for types of your own.
template <class T>
Value ToFormatArg(const T& arg);

// Formats with explicit Values (the form every template below reaches).
std::string SprintfValues(std::string_view format, const Value* args, size_t count);
void AppendfValues(std::string& out, std::string_view format, const Value* args, size_t count);
// Go's Sprint over Values: operands in %v form, a blank between two operands
// when neither is a string.
std::string SprintValues(const Value* args, size_t count);
void AppendValues(std::string& out, const Value* args, size_t count);
// Go's Sprintln: blanks between all operands, then a line feed.
std::string SprintlnValues(const Value* args, size_t count);
// Appends one value in the form of `spec` (the engine of every verb).
void FormatValue(std::string& out, const Value& v, const FormatSpec& spec);
// Go's %v / %+v / %#v of one value.
std::string ToText(const Value& v);
// Go's strconv.Quote (the %q form of a text).
std::string Quote(std::string_view s);
// Go's strconv.FormatFloat(f, fmt, prec, bits): 'g', 'e', 'f' with prec -1 = shortest.
std::string FormatFloat(double f, char fmt, int prec, int bits);
// %v of a float64 (shortest, exponent for large/small magnitudes: "1e+06", "1e-05").
std::string FloatText(double f, int bits = 64);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  return SprintfValues(format, values, sizeof...(A));
}
template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  AppendfValues(out, format, values, sizeof...(A));
}
template <class... A>
std::string Sprint(const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  return SprintValues(values, sizeof...(A));
}
// Sprint appending to `out`.
template <class... A>
void Append(std::string& out, const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  AppendValues(out, values, sizeof...(A));
}
template <class... A>
std::string Sprintln(const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  return SprintlnValues(values, sizeof...(A));
}

// Go's fmt.Errorf: the formatted text; every %w operand (an error) is kept in
// the wrap chain (Unwrap gives one error for a single %w, all of them for several).
// Pass `error` handles to %w: an ErrorObject passed by reference is only
// borrowed for the call and must not be wrapped.
error ErrorfValues(std::string_view format, const Value* args, size_t count);
template <class... A>
error Errorf(std::string_view format, const A&... args) {
  const Value values[] = {ToFormatArg(args)..., Value()};
  return ErrorfValues(format, values, sizeof...(A));
}

// ---- argument conversion -------------------------------------------------

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
Value ToFormatArg(const T& arg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return arg;
  } else if constexpr (std::is_same_v<U, error>) {
    return internal::ErrorArg(arg);
  } else if constexpr (std::is_base_of_v<ErrorObject, U>) {
    return internal::ErrorArg(error(std::shared_ptr<const ErrorObject>(std::shared_ptr<const ErrorObject>(), &arg)));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_convertible_v<U, const char*>) {
    return Value(std::string_view(arg));
  } else if constexpr (std::is_same_v<U, char>) {
    return Value::Int32(arg);  // Go rune
  } else if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, Duration> ||
                       std::is_same_v<U, Time> || std::is_same_v<U, List> || std::is_same_v<U, Map>) {
    return Value(arg);
  } else if constexpr (std::is_enum_v<U>) {
    return Value(static_cast<std::underlying_type_t<U>>(arg));
  } else if constexpr (Stringer<U>) {
    return internal::StringerArg(arg);
  } else if constexpr (DescribedRecord<U>) {
    return BorrowRecord(arg);
  } else {
    // Containers and other described types go through their TypeInfo.
    return TypeOf<U>().to_value(&arg);
  }
}

namespace internal {
template <Stringer T>
Value StringerArg(const T& t) {
  static const NativeType type{
      "stringer", [](std::string& out, const void* object, const FormatSpec& spec) {
        std::string text = static_cast<const T*>(object)->String();
        FormatValue(out, Value(std::move(text)), spec);
      }};
  return Value::NativeOf(std::shared_ptr<const void>(std::shared_ptr<const void>(), &t), &type);
}
}  // namespace internal

}  // namespace framework::core::lang
