// File: text_filter.h
// What is read aloud of a text: Markdown code, tables, headings, list
// items, quotes, links, web addresses, long tokens and every character that
// is not Han, Latin, a number or white space are blanked; then the text is
// cut after punctuation and the pieces grouped up to a size.
//
//   std::string clean = FilterForSynthesize("# Title\nHello, world! `x`");   // "Hello world"
//   auto groups = groupParts(splitByPunctuation(clean), 32);
//
// Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plugins::enterprise::audio {

std::string FilterForSynthesize(std::string_view text);
// Pieces that each end after a punctuation character (Unicode punctuation
// or isCJKPunctuation); an invalid byte counts as U+FFFD.
std::vector<std::string> splitByPunctuation(std::string_view text);
bool isCJKPunctuation(char32_t c);
// Consecutive pieces joined while a group stays within `maximum`
// characters; a longer piece is a group of its own.
std::vector<std::string> groupParts(const std::vector<std::string>& pieces, size_t maximum);

}  // namespace plugins::enterprise::audio
