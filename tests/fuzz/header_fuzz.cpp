// Fuzz target: request and response header parsing from a buffered reader,
// then the walks, copies and writing that follow a successful parse, and
// trailer parsing of the bytes left over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/header.h"

namespace brisk = framework::lib::briskhttp;

namespace {

// Gives the input in pieces of a fixed size, so the reading loop's
// need-more rounds run too.
class PieceReader : public brisk::Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  brisk::IOResult Read(std::span<char> p) override {
    if (data_.empty()) return {0, brisk::ErrEOF()};
    const size_t n = std::min({p.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, p.data());
    data_.remove_prefix(n);
    return {n, nullptr};
  }

 private:
  std::string_view data_;
  size_t piece_;
};

template <class Header>
void Exercise(Header& h, brisk::BufferedReader& br) {
  if (h.Read(br)) return;
  size_t total = 0;
  h.VisitAll([&](std::string_view k, std::string_view v) { total += k.size() + v.size(); });
  std::string wire;
  h.AppendBytes(wire);
  Header copy;
  h.CopyTo(copy);
  copy.Peek("Content-Type");
  copy.Peek("Connection");
  copy.Del("X-A");
  (void)h.TrailerHeader();
  h.ReadTrailer(br);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the reader's piece size and buffer size.
  const size_t piece = 1 + data[0] % 64;
  const size_t bufferSize = 16 + static_cast<size_t>(data[1]) * 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    PieceReader src(input, piece);
    brisk::BufferedReader br(&src, bufferSize);
    brisk::RequestHeader h;
    h.SetSecureErrorLogMessage((data[0] & 0x80) != 0);
    Exercise(h, br);
    h.VisitAllInOrder([](std::string_view, std::string_view) {});
    h.Cookie("a");
  }
  {
    PieceReader src(input, piece);
    brisk::BufferedReader br(&src, bufferSize);
    brisk::ResponseHeader h;
    h.SetSecureErrorLogMessage((data[1] & 1) != 0);
    Exercise(h, br);
  }
  return 0;
}
