// File: base64.h
// Standard Base64 with padding, as Go's base64.StdEncoding encodes and
// decodes it: line feeds and carriage returns in the text are skipped,
// padding only ends the last quantum, unused trailing bits are not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework::core::lang {

// Appends the encoding of `bytes` to `out`.
void AppendBase64(std::string& out, std::string_view bytes);
// Appends the encoding with the URL alphabet and no padding (Go's
// base64.RawURLEncoding), as JWS and ACME use it.
void AppendBase64RawURL(std::string& out, std::string_view bytes);

// Decodes `text` into `out` (replacing its contents). On failure returns
// false and, when `bad` is given, stores the input offset Go's
// CorruptInputError reports; `out` then holds the bytes of the whole
// quanta before the fault, as Go's DecodeString gives them back.
bool DecodeBase64(std::string_view text, std::string& out, size_t* bad = nullptr);
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, size_t* bad = nullptr);

}  // namespace framework::core::lang
