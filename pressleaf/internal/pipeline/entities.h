// File: entities.h
// HTML character references decoded into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pressleaf::pipeline {

// Numeric references and the common named ones (amp, lt, gt, quot, apos,
// nbsp and the typographic ones); unknown names stay as written.
std::string DecodeEntities(std::string_view html);

}  // namespace pressleaf::pipeline
