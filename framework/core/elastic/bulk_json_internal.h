// File: bulk_json_internal.h
// What the bulk parser and the response handling share of simdjson: a
// padded copy of a text kept per thread, and raw member values. Included
// only by the bulk .cpp files, since it brings in simdjson.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::elastic::internal {

namespace ondemand = simdjson::ondemand;

// One parser with a reusable padded copy of the text it reads. A document
// iterated with it stays valid until the next Iterate.
class BulkJSONReader {
 public:
  simdjson::error_code Iterate(std::string_view text, ondemand::document& doc) {
    buf_.assign(text);
    buf_.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
    return parser_.iterate(buf_.data(), text.size(), buf_.size()).get(doc);
  }

 private:
  ondemand::parser parser_;
  std::string buf_;
};

// A simdjson failure as an error of ours, with simdjson's message.
inline lang::error SimdError(simdjson::error_code code) { return lang::NewError(simdjson::error_message(code)); }

// A value as the raw JSON text it was written as, blanks after it trimmed.
// Reading it consumes the value.
inline simdjson::error_code RawValue(ondemand::value value, std::string_view& out) {
  ondemand::json_type type;
  if (auto err = value.type().get(type)) return err;
  std::string_view raw;
  if (type == ondemand::json_type::object) {
    ondemand::object obj;
    if (auto err = value.get_object().get(obj)) return err;
    if (auto err = obj.raw_json().get(raw)) return err;
  } else if (type == ondemand::json_type::array) {
    ondemand::array arr;
    if (auto err = value.get_array().get(arr)) return err;
    if (auto err = arr.raw_json().get(raw)) return err;
  } else {
    raw = value.raw_json_token();
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  out = raw;
  return simdjson::SUCCESS;
}

// A member's value as raw JSON text: a string without its quotes (escapes
// kept as written), any other value as written.
inline simdjson::error_code RawMemberValue(ondemand::value value, std::string_view& out) {
  ondemand::json_type type;
  if (auto err = value.type().get(type)) return err;
  std::string_view raw;
  if (auto err = RawValue(value, raw)) return err;
  if (type == ondemand::json_type::string && raw.size() >= 2) raw = raw.substr(1, raw.size() - 2);
  out = raw;
  return simdjson::SUCCESS;
}

}  // namespace framework::core::elastic::internal
