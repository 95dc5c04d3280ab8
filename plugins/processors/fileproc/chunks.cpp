/*
 * Feeds the pages through one buffer that is cut whenever it holds `size` code points, so a chunk
 * can begin on one page and end on a later one.
 */
#include "plugins/processors/fileproc/chunks.h"

#include "framework/core/lang/utf8.h"

namespace plugins::processors::fileproc {

namespace lang = framework::core::lang;

std::vector<core::DocumentChunk> SplitPagesToChunks(const std::vector<std::string>& pages, int64_t size) {
  std::vector<core::DocumentChunk> chunks;
  if (size < 1 || pages.empty()) return chunks;
  std::string buffer;
  int64_t count = 0;
  int64_t start = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto page = static_cast<int64_t>(p + 1);
    const std::string& text = pages[p];
    for (size_t i = 0; i < text.size();) {
      size_t width = 1;
      const char32_t r = lang::DecodeRune(std::string_view(text).substr(i), width);
      // Set at a chunk's first code point, not when the previous chunk closes, so that empty pages
      // in between are not counted as its start.
      if (count == 0) start = page;
      // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes.
      if (r == U'\uFFFD' && width == 1) {
        lang::AppendRune(buffer, r);
      } else {
        buffer.append(text, i, width);
      }
      i += width;
      if (++count == size) {
        core::DocumentChunk c;
        c.Range.Start = start;
        c.Range.End = page;
        c.Text = std::move(buffer);
        chunks.push_back(std::move(c));
        buffer.clear();
        count = 0;
      }
    }
  }
  if (count > 0) {
    core::DocumentChunk c;
    c.Range.Start = start;
    c.Range.End = static_cast<int64_t>(pages.size());
    c.Text = std::move(buffer);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace plugins::processors::fileproc
