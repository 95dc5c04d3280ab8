// File: body_stream.h
// Body streams: NewStreamReader (a function that writes a body, turned into
// a readable stream through an in-memory pipe), requestStream (what a
// streamed message body becomes: read-ahead bytes first, then the rest from
// the connection, chunked or not), and the small writers that message
// writing and compression use.
//
//   auto r = NewStreamReader([](BufferedWriter& w) { w.Write("part 1"); w.Write("part 2"); });
//   copyZeroAlloc(out, *r);   // "part 1part 2"
//   r->Close();
//
// A stream belongs to one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/conn.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/pipe_conns.h"
#include "framework/lib/briskhttp/stackless/writer.h"

namespace framework::lib::briskhttp {

// Writes a body into the buffered writer it is given.
using StreamWriter = std::function<void(BufferedWriter& w)>;

// A closable reader yielding what sw writes. sw runs on a thread of the
// reader's own, which Close (or the destructor) joins: after Close, writes
// of sw fail with the pipe's error, so a function that stops on errors ends
// promptly.
std::unique_ptr<ReadCloser> NewStreamReader(StreamWriter sw);

namespace internal {

// What a body stream needs of a message header.
class headerInterface {
 public:
  virtual ~headerInterface() = default;
  // -1 chunked, -2 until the connection closes, else the byte count.
  virtual int64_t ContentLength() = 0;
  virtual lang::error ReadTrailer(BufferedReader& r) = 0;
};

template <class H>
class headerAdapter final : public headerInterface {
 public:
  explicit headerAdapter(H* h) : h_(h) {}
  int64_t ContentLength() override { return h_->ContentLength(); }
  lang::error ReadTrailer(BufferedReader& r) override { return h_->ReadTrailer(r); }

 private:
  H* h_;
};

// The reader a streamed body becomes. Taken from and given back to a pool.
class requestStream final : public Reader {
 public:
  IOResult Read(std::span<char> p) override;

  headerInterface* header = nullptr;
  byteSliceReader prefetchedBytes;  // bytes already read into the body buffer
  size_t prefetchedSize = 0;
  BufferedReader* reader = nullptr;
  int64_t totalBytesRead = 0;
  int64_t chunkLeft = 0;
};

std::unique_ptr<requestStream> acquireRequestStream(headerInterface* header, std::string_view prefetched,
                                                    BufferedReader* r);
// Clears the stream's references and pools it.
void releaseRequestStream(std::unique_ptr<requestStream> rs);

// A BufferedReader seen as a Reader.
class bufferedReaderSource final : public Reader {
 public:
  explicit bufferedReaderSource(BufferedReader* br) : br(br) {}
  IOResult Read(std::span<char> p) override { return br->Read(p); }
  BufferedReader* br;
};

// A BufferedWriter seen as a Writer.
class bufferedWriterSink final : public Writer {
 public:
  explicit bufferedWriterSink(BufferedWriter* bw) : bw(bw) {}
  IOResult Write(std::string_view p) override { return bw->Write(p); }
  BufferedWriter* bw;
};

// Adds every written count to bytesWritten.
class statsWriter final : public Writer {
 public:
  explicit statsWriter(Writer* w) : w(w) {}
  IOResult Write(std::string_view p) override {
    IOResult r = w->Write(p);
    bytesWritten += static_cast<int64_t>(r.n);
    return r;
  }
  Writer* w;
  int64_t bytesWritten = 0;
};

// Each write goes through the compressor, which is flushed, and then the
// buffered writer is flushed: every piece reaches the connection at once.
class flushWriter final : public Writer {
 public:
  flushWriter(stackless::Writer* wf, BufferedWriter* bw) : wf(wf), bw(bw) {}
  IOResult Write(std::string_view p) override;
  stackless::Writer* wf;
  BufferedWriter* bw;
};

// A chunk size line: hexadecimal digits, extensions up to "\r", "\r\n".
lang::Result<int64_t> parseChunkSize(BufferedReader& r);
// Requires "\r\n" next.
lang::error readCrLf(BufferedReader& r);

// Buffered writers of 4096 bytes, pooled.
BufferedWriter* acquireBufferedWriter(Writer* w);
void releaseBufferedWriter(BufferedWriter* bw);

}  // namespace internal

}  // namespace framework::lib::briskhttp
