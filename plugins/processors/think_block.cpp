/*
 * Deletes think blocks from a copy of the text; one without a closing tag stays.
 */
#include "plugins/processors/think_block.h"

#include <re2/re2.h>

namespace plugins::processors {

ThinkBlockRemover::ThinkBlockRemover() : pattern_(std::make_unique<re2::RE2>("(?s)<think>.*?</think>")) {}

// Defined here because unique_ptr needs the complete RE2 type to delete it.
ThinkBlockRemover::~ThinkBlockRemover() = default;

std::string ThinkBlockRemover::Remove(std::string_view text) const {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, *pattern_, "");
  return out;
}

}  // namespace plugins::processors
