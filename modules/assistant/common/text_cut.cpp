#include "modules/assistant/common/text_cut.h"

namespace modules::assistant::common {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The width of the sequence its lead byte announces (1 for ASCII and for
// bytes that lead nothing).
size_t AnnouncedWidth(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  return 1;
}

}  // namespace

std::string_view CutUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // A sequence is at most four bytes: look back at most three for its lead.
  size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && IsContinuation(text[cut])) cut--;
  if (IsContinuation(text[cut])) return text.substr(0, limit);
  // text[cut] leads a sequence; it stays only when it ends by `limit`,
  // which cannot be since the byte at `limit` continues it or starts the
  // next one. When cut == limit the byte there is a boundary.
  if (cut < limit && cut + AnnouncedWidth(text[cut]) <= limit) return text.substr(0, limit);
  return text.substr(0, cut);
}

std::vector<std::string_view> SplitUTF8(std::string_view text, size_t size) {
  if (size == 0) size = 1;
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t n = CutUTF8(text, size).size();
    if (n == 0) {
      // One character wider than the piece size: it goes whole.
      n = 1;
      while (n < text.size() && n < 4 && IsContinuation(text[n])) n++;
    }
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

}  // namespace modules::assistant::common
