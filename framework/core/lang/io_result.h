// File: io_result.h
// What a read, write or copy gives back: the bytes it moved and the error
// that stopped it (Go's (n int, err error) of io.Reader and io.Writer).
//
//   lang::IOResult w = out.Write(p);
//   consumed += w.n;        // counts even when w.err is set
//   if (w.err) return w.err;
//
// This is the one value-and-error pair kept beside Result<T>: a stream that
// fails part way has still moved the first n bytes, and callers account for
// them (a log file's size, a buffer's fill, a reply already half sent), so
// both halves are set together. Other answers that carry a partial result
// with an error use this shape where they count bytes.
#pragma once

#include <cstddef>

#include "framework/core/lang/error.h"

namespace framework::core::lang {

struct IOResult {
  size_t n = 0;  // bytes moved, in order, before err
  error err;     // null when the whole request was served
};

}  // namespace framework::core::lang
