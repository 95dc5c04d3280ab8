// File: lz4_block.h
// The compressed form of values: the uncompressed length as a 4-byte
// little-endian unsigned integer, then one LZ4 block.
//
//   lang::Result<std::string> packed = EncodeLZ4Block(value);
//   lang::Result<std::string> back = DecodeLZ4Block(*packed);
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::plugins::badger {

namespace lang = framework::core::lang;

// Inputs of 2113929216 bytes or more are refused.
lang::Result<std::string> EncodeLZ4Block(std::string_view value);
// Refuses a form shorter than its header, a length the block cannot hold
// (LZ4 expands at most 255 times) and a block that does not decode to
// exactly that length.
lang::Result<std::string> DecodeLZ4Block(std::string_view packed);

}  // namespace framework::plugins::badger
