/*
 * Runs LineReader over a scripted body, comparing both the lines it returns and the way it ends. A
 * table lists the pieces, the lines expected and the final error, where null stands for a normal
 * end.
 */
#include "quillmesh/httputil/lines.h"

#include <gtest/gtest.h>

namespace quillmesh::httputil {
namespace {

// Hands out fixed pieces, then the end (or a failure).
class PieceBody : public Body {
 public:
  PieceBody(std::vector<std::string> pieces, lang::error fail) : pieces_(std::move(pieces)), fail_(std::move(fail)) {}
  lang::Result<std::string_view> Next() override {
    // The view points into pieces_, which never changes after construction, so it stays valid.
    if (i_ < pieces_.size()) return std::string_view(pieces_[i_++]);
    if (fail_) return lang::Fail(fail_);
    return std::string_view();
  }
  void Close() override {}

 private:
  std::vector<std::string> pieces_;
  lang::error fail_;
  size_t i_ = 0;
};

TEST(LineReader, SplitsAcrossPiecesWithABound) {
  const lang::error broken = lang::NewError("broken");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    lang::error fail;
    std::vector<std::string> lines;
    lang::error want;
  } cases[] = {
      {"lines within and across pieces, CR dropped", {"a\r\nb", "c\n", "\nd"}, nullptr, {"a", "bc", "", "d"}, nullptr},
      {"a line split into many pieces", {"x", "y", "z", "\r", "\n"}, nullptr, {"xyz"}, nullptr},
      {"a lone CR in the middle stays", {"a\rb\n"}, nullptr, {"a\rb"}, nullptr},
      {"nine bytes pass a bound of ten", {"123456789\n"}, nullptr, {"123456789"}, nullptr},
      {"ten bytes in one piece fail", {"ok\n1234567890\n"}, nullptr, {"ok"}, ErrLineTooLong()},
      {"ten bytes over pieces fail before the line ends", {"12345", "67890"}, broken, {}, ErrLineTooLong()},
      {"the body's failure after a line", {"a\nb"}, broken, {"a"}, broken},
  };
  for (const Case& c : cases) {
    PieceBody body(c.pieces, c.fail);
    // One bound of 10 serves every case, so nine bytes pass and ten fail.
    LineReader reader(body, 10);
    std::vector<std::string> got;
    lang::error err;
    while (true) {
      auto line = reader.Next();
      if (!line) {
        err = line.error();
        break;
      }
      if (!*line) break;
      // Copied, since the view is valid only until the next call.
      got.emplace_back(**line);
    }
    // Lines read before a failure still count. With pieces "a\nb" and then an error, "a" is
    // returned while the unfinished "b" is dropped.
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Error();
  }
  EXPECT_EQ(ErrLineTooLong().Error(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace quillmesh::httputil
