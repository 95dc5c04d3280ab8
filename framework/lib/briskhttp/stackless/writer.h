// File: writer.h
// Stackless writers: a compressing writer whose compression runs on the
// stackless workers (func.h). The compressor writes into a pooled buffer;
// back on the caller's thread each operation hands what the compressor
// emitted to the destination in one write. A Write of a few bytes may
// therefore send nothing until Flush or Close.
//
//   auto w = stackless::NewWriter(&dst, [](briskhttp::Writer* out) { return MakeGzip(out, 6); });
//   w->Write(body);
//   w->Close();           // dst now holds the complete stream
//
// A stackless writer belongs to one caller at a time; it is not copyable.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/briskhttp/io.h"

namespace framework::lib::briskhttp::stackless {

namespace lang = ::framework::core::lang;

// A compressing writer: the codecs' compressors and the stackless writer
// implement it.
class Writer : public briskhttp::Writer {
 public:
  // Writes what the compressor holds back and ends the stream.
  virtual lang::error Close() = 0;
  // Writes what the compressor holds back, keeping the stream open.
  virtual lang::error Flush() = 0;
  // Starts a new stream into `dst` (which must outlive its use).
  virtual void Reset(briskhttp::Writer* dst) = 0;
};

// Makes a compressor writing to the given place.
using MakeWriter = std::function<std::unique_ptr<Writer>(briskhttp::Writer* out)>;

// A Writer over `dst` whose operations run on the workers. The compressor is
// made now, on the caller's thread, by `make`, and stays with the stackless
// writer for its whole life. Operations fail with ErrHighLoad() when the
// work queue is full.
std::unique_ptr<Writer> NewWriter(briskhttp::Writer* dst, const MakeWriter& make);

}  // namespace framework::lib::briskhttp::stackless
