/*
 * Builds the type descriptors for the scalar member types and holds the one compiled copy of the
 * common container descriptors. Each scalar Get() forwards to ScalarTraits<T>::Make, which takes
 * the decode and copy hooks from BaseInfoFor and adds the conversion to Value and the zero and
 * empty tests. A descriptor is a function-local static, so it is built on first use, under the
 * language's thread-safe initialisation, and keeps one address. Container descriptors depend on
 * that, because they store a pointer to their element's descriptor.
 */
#include "framework/core/lang/record.h"

namespace framework::core::lang {

namespace {

template <class T>
struct ScalarTraits {
  // The arguments count only on the first call for a given T, as later calls return the same
  // static. That holds together because each T is passed from a single macro row below.
  static const TypeInfo& Make(Repr repr, Kind kind, const char* go_type) {
    static const TypeInfo info = [&] {
      TypeInfo t = internal::BaseInfoFor<T>(repr, kind, go_type);
      t.to_value = [](const void* o) -> Value {
        const T& x = *static_cast<const T*>(o);
        // bool has to be caught here: in IntegerValue it would match no named type and come out as
        // a Uint64.
        if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, Duration> ||
                      std::is_same_v<T, Time> || std::is_same_v<T, Value>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return Value::Bytes(std::string(x.begin(), x.end()));
        } else {
          return IntegerValue(x);
        }
      };
      t.is_zero = [](const void* o) -> bool { return IsZeroScalar(*static_cast<const T*>(o)); };
      t.is_empty = [](const void* o) -> bool {
        // A default Time is therefore zero but not empty, the one scalar here for which the two
        // tests disagree.
        if constexpr (std::is_same_v<T, Time>) {
          return false;  // a struct in Go: never empty
        } else if constexpr (std::is_same_v<T, Value>) {
          return static_cast<const Value*>(o)->IsNull();
        } else {
          return IsZeroScalar(*static_cast<const T*>(o));
        }
      };
      return t;
    }();
    return info;
  }

  static bool IsZeroScalar(const T& x) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
      // Judged by length alone, so a one-byte buffer holding 0 is not zero.
      return x.empty();
    } else if constexpr (std::is_same_v<T, Duration>) {
      return x.Nanoseconds() == 0;
    } else if constexpr (std::is_same_v<T, Time>) {
      return x == Time();
    } else if constexpr (std::is_same_v<T, Value>) {
      return x.IsNull();
    } else {
      // With floating-point comparison, -0.0 counts as zero and NaN does not.
      return x == T{};
    }
  }

  template <class I>
  static Value IntegerValue(I x) {
    // Chosen by exact type, not by width: int gives Int while long gives Int64. Both unsigned long
    // and unsigned long long reach the final else.
    if constexpr (std::is_same_v<I, int>) return Value::Int(x);
    else if constexpr (std::is_same_v<I, signed char>) return Value::Int8(x);
    else if constexpr (std::is_same_v<I, short>) return Value::Int16(x);
    else if constexpr (std::is_same_v<I, long> || std::is_same_v<I, long long>) return Value::Int64(x);
    else if constexpr (std::is_same_v<I, unsigned char>) return Value::Uint8(x);
    else if constexpr (std::is_same_v<I, unsigned short>) return Value::Uint16(x);
    else if constexpr (std::is_same_v<I, unsigned>) return Value::Uint32(x);
    else return Value::Uint64(x);
  }
};


}  // namespace

// Defines the Get() that record_traits.h declares, so a new scalar needs a row in both files. A
// type with a top-level comma cannot be passed, since the preprocessor would split it.
#define RUVO_SCALAR_TRAITS(T, repr, kind, go) \
  const TypeInfo& TypeTraits<T>::Get() { return ScalarTraits<T>::Make(repr, kind, go); }
// long and long long are distinct C++ types even at equal width, so each needs its own row.
RUVO_SCALAR_TRAITS(bool, Repr::Bool, Kind::Bool, "bool")
RUVO_SCALAR_TRAITS(signed char, Repr::Int8, Kind::Int8, "int8")
RUVO_SCALAR_TRAITS(short, Repr::Int16, Kind::Int16, "int16")
RUVO_SCALAR_TRAITS(int, Repr::Int32, Kind::Int, "int")
RUVO_SCALAR_TRAITS(long, Repr::Int64, Kind::Int64, "int64")
RUVO_SCALAR_TRAITS(long long, Repr::Int64, Kind::Int64, "int64")
RUVO_SCALAR_TRAITS(unsigned char, Repr::Uint8, Kind::Uint8, "uint8")
RUVO_SCALAR_TRAITS(unsigned short, Repr::Uint16, Kind::Uint16, "uint16")
RUVO_SCALAR_TRAITS(unsigned, Repr::Uint32, Kind::Uint32, "uint32")
RUVO_SCALAR_TRAITS(unsigned long, Repr::Uint64, Kind::Uint64, "uint64")
RUVO_SCALAR_TRAITS(unsigned long long, Repr::Uint64, Kind::Uint64, "uint64")
RUVO_SCALAR_TRAITS(float, Repr::Float32, Kind::Float32, "float32")
RUVO_SCALAR_TRAITS(double, Repr::Float64, Kind::Float64, "float64")
RUVO_SCALAR_TRAITS(std::string, Repr::String, Kind::String, "string")
RUVO_SCALAR_TRAITS(std::vector<uint8_t>, Repr::Bytes, Kind::Bytes, "[]uint8")
RUVO_SCALAR_TRAITS(Duration, Repr::Duration, Kind::Duration, "time.Duration")
RUVO_SCALAR_TRAITS(Time, Repr::Time, Kind::Time, "time.Time")
RUVO_SCALAR_TRAITS(Value, Repr::Value, Kind::Null, "interface {}")
#undef RUVO_SCALAR_TRAITS

namespace internal {
// These must match the extern template list in record_traits.h: extern stops other files from
// instantiating them, so dropping a line here leaves their calls unresolved at link time.
template const TypeInfo& VectorInfo<std::vector<std::string>>();
template const TypeInfo& VectorInfo<List>();
template const TypeInfo& VectorInfo<std::vector<lang::Map>>();
template const TypeInfo& VectorInfo<std::vector<int>>();
template const TypeInfo& VectorInfo<std::vector<float>>();
template const TypeInfo& MapInfo<lang::Map>();
template const TypeInfo& MapInfo<std::map<std::string, std::string>>();
template const TypeInfo& MapInfo<std::map<std::string, Value>>();
template const TypeInfo& MapInfo<std::map<std::string, int64_t>>();
template const TypeInfo& OptionalInfo<std::optional<Time>>();
template const TypeInfo& OptionalInfo<std::optional<std::string>>();
template const TypeInfo& OptionalInfo<std::optional<Value>>();
// Names nest through the element descriptor: "string" becomes "[]string", then "*[]string".
template const TypeInfo& OptionalInfo<std::optional<std::vector<std::string>>>();
}  // namespace internal

}  // namespace framework::core::lang
