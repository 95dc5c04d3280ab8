// The byte ranges of RFC 7233 as the file server reads and writes them.
#include <limits>

#include "framework/core/lang/format.h"
#include "framework/core/vfs/file_server_internal.h"
#include "framework/lib/briskhttp/multipart.h"

namespace framework::core::vfs::internal {

namespace briskhttp = framework::lib::briskhttp;

namespace {

// A non-negative decimal integer of digits only; false on anything else or
// on overflow.
bool parseCount(std::string_view s, int64_t& out) {
  // Makes "bytes=-" an invalid range, as the suffix length is then empty.
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before the multiplication, so v itself cannot overflow. With v at 922337203685477580
    // a next digit 7 still fits and gives the largest int64_t, while an 8 is refused.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Counts what is written.
class countingWriter final : public briskhttp::Writer {
 public:
  briskhttp::IOResult Write(std::string_view p) override {
    n += static_cast<int64_t>(p.size());
    return {p.size(), nullptr};
  }
  int64_t n = 0;
};

}  // namespace

std::string httpRange::contentRange(int64_t size) const {
  // The last position is inclusive: start 0 and length 5 of 10 bytes give "bytes 0-4/10".
  return lang::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

const lang::error& errInvalidRange() {
  static const lang::error err = lang::NewError("invalid range");
  return err;
}

const lang::error& errNoOverlap() {
  static const lang::error err = lang::NewError("invalid range: failed to overlap");
  return err;
}

// Returns the ranges in the order of the header, neither sorted nor merged; an empty header gives
// an empty list. A syntax error fails the whole header, whereas a range beyond the file is dropped
// as long as another one fits: "bytes=0-4,20-30" of 10 bytes gives just 0-4.
lang::Result<std::vector<httpRange>> parseRange(std::string_view header, int64_t size) {
  std::vector<httpRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return lang::Fail(errInvalidRange());
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    const size_t comma = header.find(',');
    const std::string_view piece = trimBlanks(header.substr(0, comma));
    // Empty pieces are passed over, so "bytes=" or "bytes=,," ends as an empty list without an
    // error.
    if (!piece.empty()) {
      const size_t dash = piece.find('-');
      if (dash == std::string_view::npos) return lang::Fail(errInvalidRange());
      const std::string_view first = trimBlanks(piece.substr(0, dash));
      const std::string_view last = trimBlanks(piece.substr(dash + 1));
      httpRange r;
      bool beyond = false;
      if (first.empty()) {
        // The last N bytes.
        int64_t n = 0;
        if (!parseCount(last, n)) return lang::Fail(errInvalidRange());
        // A suffix longer than the file means all of it. Of 10 bytes, "-3" gives start 7 and
        // length 3, and "-20" gives start 0 and length 10.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
        // A suffix of no bytes (or any suffix of an empty file) selects
        // nothing (RFC 7233 2.1): it cannot be satisfied.
        beyond = n == 0;
      } else {
        int64_t start = 0;
        if (!parseCount(first, start)) return lang::Fail(errInvalidRange());
        // The end position is not parsed in this case.
        if (start >= size) {
          beyond = true;
        } else {
          r.start = start;
          if (last.empty()) {
            r.length = size - start;
          } else {
            int64_t end = 0;
            if (!parseCount(last, end) || end < start) return lang::Fail(errInvalidRange());
            // The end is inclusive and cut to the last byte: "7-99" of 10 bytes becomes 7 to 9,
            // length 3.
            if (end >= size) end = size - 1;
            r.length = end - start + 1;
          }
        }
      }
      if (beyond) {
        noOverlap = true;
      } else {
        ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return lang::Fail(errNoOverlap());
  return ranges;
}

// Computes the length of a multipart body without reading the file: the part headers and the
// closing boundary are really written, into a counter, and the range lengths are added. The result
// holds only if the response uses the same boundary, content type and ranges.
int64_t rangesMIMESize(const std::vector<httpRange>& ranges, std::string_view boundary,
                       std::string_view contentType, int64_t size) {
  countingWriter counter;
  briskhttp::MultipartWriter mw(&counter);
  (void)mw.SetBoundary(boundary);
  int64_t total = 0;
  for (const httpRange& r : ranges) {
    (void)mw.CreatePart({{"Content-Range", r.contentRange(size)}, {"Content-Type", std::string(contentType)}});
    total += r.length;
  }
  (void)mw.Close();
  return total + counter.n;
}

}  // namespace framework::core::vfs::internal
