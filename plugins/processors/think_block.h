// File: think_block.h
// Removal of the reasoning blocks ("<think>…</think>") that some language
// models put before their answer, so only the answer is stored.
//
//   processors::ThinkBlockRemover remover;           // compiled once
//   std::string summary = remover.Remove(answer);
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace plugins::processors {

// The pattern "(?s)<think>.*?</think>": a block spans lines and ends at its
// nearest closing tag. Remove may be called from any thread.
class ThinkBlockRemover {
 public:
  ThinkBlockRemover();
  ~ThinkBlockRemover();
  ThinkBlockRemover(const ThinkBlockRemover&) = delete;
  ThinkBlockRemover& operator=(const ThinkBlockRemover&) = delete;

  // `text` with every block removed; the text between blocks stays.
  std::string Remove(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> pattern_;
};

}  // namespace plugins::processors
