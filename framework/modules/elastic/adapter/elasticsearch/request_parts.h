// File: request_parts.h
// How the adapters put caller values into engine URLs and bodies: index
// names query-escaped, identifiers and other names as one path segment,
// identifiers of any kind as text, and documents as JSON bytes.
//
//   url = endpoint + "/" + EscapeIndex(index) + "/_doc/" + PathSegment(IDText(id));
#pragma once

#include <string>
#include <string_view>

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

// An identifier as text: a text as it is, any other value in its default
// text form; the empty text means none.
std::string IDText(const lang::Value& id);

// A document as the bytes to send: bytes as they are, anything else as JSON.
lang::Result<std::string> DocumentBody(const lang::Value& doc);

// A document as a value to embed in a JSON body: bytes parsed as the JSON
// they hold, anything else unchanged.
lang::Result<lang::Value> DocumentValue(const lang::Value& doc);

}  // namespace framework::modules::elastic::adapter::elasticsearch
