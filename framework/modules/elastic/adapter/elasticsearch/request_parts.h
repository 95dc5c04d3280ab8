// File: request_parts.h
// How the adapters put caller values into engine URLs and bodies: index
// names query-escaped, identifiers and other names as one path segment,
// identifiers of any kind as text, and documents as JSON bytes.
//
//   url = endpoint + "/" + EscapeIndex(index) + "/_doc/" + PathSegment(IDText(id));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace lang = ::framework::core::lang;

// The index name query-escaped: a space becomes "+", letters, digits and
// "-_.~" stay, every other byte "%XX".
std::string EscapeIndex(std::string_view index);

// The text as one path segment: bytes a segment carries literally (letters,
// digits, "-._~", "!$&'()*+,;=", ":" and "@") stay, every other byte ("/",
// "?", "#", "%", space, control and non-ASCII bytes among them) is "%XX".
std::string PathSegment(std::string_view text);

// URL query values, names in order, each name and value query-escaped:
// "include_disk_info=true&x=a+b". Empty for no values.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

// A list of names for a query value (columns, "ip,name" or "heap*"): query-
// escaped, except "," and "*", which stay.
std::string QueryList(std::string_view list);

// An identifier as text: a text as it is, any other value in its default
// text form; the empty text means none.
std::string IDText(const lang::Value& id);

// A document as the bytes to send: bytes as they are, anything else as JSON.
lang::Result<std::string> DocumentBody(const lang::Value& doc);

// A document as a value to embed in a JSON body: bytes parsed as the JSON
// they hold, anything else unchanged.
lang::Result<lang::Value> DocumentValue(const lang::Value& doc);

}  // namespace framework::modules::elastic::adapter::elasticsearch
