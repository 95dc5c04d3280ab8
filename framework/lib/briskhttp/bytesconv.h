// File: bytesconv.h
// Byte, number and date conversions shared by every part of the HTTP
// library: decimal and hexadecimal numbers, unsigned floats, HTTP dates,
// percent-escaping of query arguments and paths, and ASCII lower-casing.
// Producers append to a caller's buffer and give it back, so buffers grow
// once and are reused; nothing here allocates otherwise. Parsers never
// throw: they give one of the error values below (compared by identity).
//
//   std::string line;
//   AppendUint(line, 404);                  // "404"
//   auto n = ParseUint("007");              // 7
//   AppendHTTPDate(line, lang::Time{});     // "Thu, 01 Jan 1970 00:00:00 GMT"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

class BufferedReader;
class BufferedWriter;

// The byte tables behind the conversions (built at compile time).
namespace internal {
// 0-15 for hexadecimal digits, 16 for every other byte.
extern const std::array<uint8_t, 256> kHex2Int;
// A-Z to a-z, every other byte to itself.
extern const std::array<uint8_t, 256> kToLower;
// A-Z upper case, every other byte to itself.
extern const std::array<uint8_t, 256> kToUpper;
// 1 for a byte that query-argument escaping escapes, 0 otherwise.
extern const std::array<uint8_t, 256> kQuotedArgShouldEscape;
// 1 for a byte that path escaping escapes, 0 otherwise.
extern const std::array<uint8_t, 256> kQuotedPathShouldEscape;
inline constexpr char kUpperHex[] = "0123456789ABCDEF";
inline constexpr char kLowerHex[] = "0123456789abcdef";
}  // namespace internal

// Error values of the number parsers.
const lang::error& errEmptyInt();              // "empty integer"
const lang::error& errUnexpectedFirstChar();   // "unexpected first char found. Expecting 0-9"
const lang::error& errUnexpectedTrailingChar();  // "unexpected trailing char found. Expecting 0-9"
const lang::error& errTooLongInt();            // "too long int"
const lang::error& errEmptyFloat();            // "empty float number"
const lang::error& errDuplicateFloatPoint();   // "duplicate point found in float number"
const lang::error& errUnexpectedFloatEnd();    // "unexpected end of float number"
const lang::error& errInvalidFloatExponent();  // "invalid float number exponent"
const lang::error& errUnexpectedFloatChar();   // "unexpected char found in float number"
const lang::error& errEmptyHexNum();           // "empty hex number"
const lang::error& errTooLargeHexNum();        // "too large hex number"

// Appends t in the fixed-date form of RFC 1123, always UTC and ending in
// "GMT": "Tue, 10 Nov 2009 23:00:00 GMT".
std::string& AppendHTTPDate(std::string& dst, lang::Time t);
// Reads exactly that form; a zone abbreviation in place of "GMT" counts as
// zero offset. Other forms give the date parser's error, worded as
//   parsing time "x" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "x" as "Mon".
lang::Result<lang::Time> ParseHTTPDate(std::string_view date);
// The same reader for a layout of that family (the cookie reader also uses
// "Mon, 02-Jan-2006 15:04:05 MST").
lang::Result<lang::Time> parseDateLayout(std::string_view layout, std::string_view value);

// Appends the decimal digits of n. A negative n throws the panic
// "BUG: int must be positive".
std::string& AppendUint(std::string& dst, int64_t n);

// The whole input as a non-negative decimal integer.
lang::Result<int64_t> ParseUint(std::string_view b);

// The integer of the leading digits of b, with the number of bytes read.
struct UintPrefix {
  int64_t v;
  size_t n;
  lang::error err;
};
UintPrefix parseUintBuf(std::string_view b);

// A non-negative decimal number with optional point and exponent.
lang::Result<double> ParseUfloat(std::string_view b);

// A hexadecimal integer of at most 15 digits; the first byte after the
// digits stays in the reader.
lang::Result<int64_t> readHexInt(BufferedReader& r);
// Writes n in lower-case hexadecimal; a negative n throws the panic
// "BUG: int must be positive". Gives the writer's error.
lang::error writeHexInt(BufferedWriter& w, int64_t n);

// Lower-cases the ASCII letters of b in place.
void lowercaseBytes(char* b, size_t n);
inline void lowercaseBytes(std::string& b) { lowercaseBytes(b.data(), b.size()); }

// Appends src in query-argument escaping: a space becomes "+", letters,
// digits and "-._~" stay, every other byte becomes "%XX".
std::string& AppendQuotedArg(std::string& dst, std::string_view src);
// Appends src in path escaping ("*" alone stays "*"; a space is "%20").
std::string& appendQuotedPath(std::string& dst, std::string_view src);

}  // namespace framework::lib::briskhttp
