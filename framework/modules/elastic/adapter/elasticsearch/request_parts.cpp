/*
 * Small, stateless helpers that turn caller values into pieces of a URL or a request body;
 * escaping happens here piece by piece, so callers join the results and must not escape them
 * again.
 */
#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"

#include <algorithm>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url_escape.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace util = ::framework::core::util;

std::string EscapeIndex(std::string_view index) { return util::QueryEscape(index); }

std::string PathSegment(std::string_view text) { return util::EscapePathChars(text); }

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += util::QueryEscape(name) + "=" + util::QueryEscape(value);
    }
  }
  return out;
}

std::string QueryList(std::string_view list) {
  std::string out;
  // The bound includes list.size() so that an empty last piece also ends the loop. "ip,heap*"
  // gives "ip", "heap" and an empty piece at 8, after which start is 9.
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find_first_of(",*", start), list.size());
    out += util::QueryEscape(list.substr(start, end - start));
    if (end < list.size()) out += list[end];
    start = end + 1;
  }
  return out;
}

std::string IDText(const lang::Value& id) {
  if (id.IsString()) return id.AsString();
  return lang::Sprintf("%v", id);
}

lang::Result<std::string> DocumentBody(const lang::Value& doc) {
  // Bytes are not checked, so malformed JSON goes out as it is; DocumentValue parses the same
  // bytes and returns the error.
  if (doc.IsBytes()) return doc.AsString();
  std::string out;
  if (lang::error err = lang::json::Write(out, doc)) return lang::Fail(err);
  return out;
}

lang::Result<lang::Value> DocumentValue(const lang::Value& doc) {
  if (doc.IsBytes()) return lang::json::Parse(doc.AsString());
  return doc;
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
