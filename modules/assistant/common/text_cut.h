// File: text_cut.h
// Byte limits on texts that never split a character: every cut of a reply's
// texts (titles, history, references, attachments, streamed pieces,
// summaries) goes through these, so what is cut stays valid UTF-8 when the
// input was.
//
//   std::string_view head = CutUTF8(text, 8192);       // at most 8192 bytes
//   for (std::string_view piece : SplitUTF8(text, 512)) Send(piece);  // rejoin to text
//
// The functions keep no state; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace modules::assistant::common {

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence: the cut backs off to the last character boundary
// at or below `limit`. Bytes that are not UTF-8 count as characters of
// their own, so a run of stray continuation bytes is cut at `limit`.
std::string_view CutUTF8(std::string_view text, size_t limit);

// `text` in consecutive pieces of at most `size` bytes each, every piece
// ending on a character boundary; joined they give `text` back. A single
// character wider than `size` becomes a piece of its own. `size` 0 is
// taken as 1. An empty text gives no pieces.
std::vector<std::string_view> SplitUTF8(std::string_view text, size_t size);

}  // namespace modules::assistant::common
