// File: lines.h
// Splits a response body into lines while its bytes arrive, with a bound on
// the length of a line (the form of Go's bufio.Scanner over a body, which the
// streamed model answers are read with).
//
//   httputil::LineReader lines(*res->Body, 512000);
//   while (true) {
//     auto line = lines.Next();
//     if (!line) return line.error();       // the body's failure, or ErrLineTooLong()
//     if (!*line) break;                     // end of the body
//     handle(**line);
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::httputil {

// "bufio.Scanner: token too long".
const lang::error& ErrLineTooLong();

// Reads lines from a body it does not own; the body must outlive it. One
// reader, one thread.
class LineReader {
 public:
  // Lines of `max_line` bytes or more (their line end not counted) fail.
  LineReader(Body& body, size_t max_line) : body_(body), max_(max_line) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed (a carriage return before it is
  // dropped), valid until the next call; nullopt at the end of the body. A
  // last line without a line feed still counts. A failure of the body is
  // returned as it comes; after any failure the reader must not be used.
  lang::Result<std::optional<std::string_view>> Next();

 private:
  Body& body_;
  size_t max_;
  std::string_view data_;  // bytes of the body's last piece not yet split
  std::string pending_;    // the start of a line that spans pieces
  std::string line_;       // the line handed out last, when it spanned pieces
  bool ended_ = false;
};

}  // namespace quillmesh::httputil
