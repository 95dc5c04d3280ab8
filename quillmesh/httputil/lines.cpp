/*
 * Cuts a body's pieces into lines, returning a view into the piece itself when a line lies within
 * one and joining it in a buffer only when it spans several.
 */
#include "quillmesh/httputil/lines.h"

namespace quillmesh::httputil {

namespace {
std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

const lang::error& ErrLineTooLong() {
  static const lang::error& err = *new lang::error(lang::NewError("bufio.Scanner: token too long"));
  return err;
}

lang::Result<std::optional<std::string_view>> LineReader::Next() {
  while (true) {
    if (!data_.empty()) {
      const size_t nl = data_.find('\n');
      if (nl == std::string_view::npos) {
        // Checked before appending, so pending_ stays below the bound: with a bound of 10, "12345"
        // is kept and a following "67890" fails.
        if (pending_.size() + data_.size() >= max_) return lang::Fail(ErrLineTooLong());
        pending_.append(data_);
        data_ = {};
        continue;
      }
      if (pending_.size() + nl >= max_) return lang::Fail(ErrLineTooLong());
      std::string_view line = data_.substr(0, nl);
      data_.remove_prefix(nl + 1);
      if (pending_.empty()) return DropCR(line);
      pending_.append(line);
      line_.swap(pending_);
      pending_.clear();
      return DropCR(line_);
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      line_.swap(pending_);
      pending_.clear();
      return DropCR(line_);
    }
    auto piece = body_.Next();
    if (!piece) return lang::Fail(piece.error());
    if (piece->empty()) ended_ = true;
    // The old piece is used up by now, which matters because body_.Next() ends the validity of its
    // earlier view.
    data_ = *piece;
  }
}

}  // namespace quillmesh::httputil
