// File: format_internal.h
// Pieces of the formatter shared by the lang sources; not for other packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/utf8.h"

namespace framework::core::lang::internal {

// strconv.AppendFloat (fmt 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X'; prec -1 = shortest).
void AppendFloat(std::string& dst, double f, char fmt, int prec, int bits);
// strconv.AppendQuote / AppendQuoteToASCII.
void AppendQuote(std::string& dst, std::string_view s, bool ascii_only);
using lang::AppendRune;
using lang::DecodeRune;
// unicode.IsPrint (approximate for unassigned code points).
bool IsPrint(char32_t r);

}  // namespace framework::core::lang::internal
