// File: io.h
// The byte-stream interfaces of the HTTP library (Go's io.Reader and
// io.Writer) and the library-wide stream errors. Connections, pipes and test
// doubles implement Reader and Writer; the buffered reader and writer wrap
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/io_result.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;

// What one Read or Write call gives; a Read may give n > 0 together with an
// error.
using lang::IOResult;

// A source of bytes. Read fills at most p.size() bytes; it gives ErrEOF()
// once the stream has ended.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<char> p) = 0;
};

// A sink of bytes. Write writes all of p or gives an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::string_view p) = 0;
};

// "EOF": the end of a stream (Go's io.EOF), compared by identity.
const lang::error& ErrEOF();
// "unexpected EOF": a stream ended inside a unit that had to be whole.
const lang::error& ErrUnexpectedEOF();
// "multiple Read calls return no data or error".
const lang::error& ErrNoProgress();
// "timeout": the library's single time-out error; it reports itself as a
// time-out (lang::IsTimeout).
const lang::error& ErrTimeout();

}  // namespace framework::lib::briskhttp
