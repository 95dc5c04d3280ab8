// File: status.h
// Reason phrases of HTTP status codes and the status line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace framework::lib::briskhttp {

// The reason phrase of a status code; "Unknown Status Code" for codes
// outside 100-511 or without a registered phrase.
std::string_view StatusMessage(int64_t code);

// Appends "<protocol> <code> <text or StatusMessage(code)>\r\n".
std::string& formatStatusLine(std::string& dst, std::string_view protocol, int64_t code, std::string_view text);

}  // namespace framework::lib::briskhttp
