/*
 * Supplies message bodies as streams. One kind runs a writing function on its own thread and hands
 * its output over through an in-memory pipe; the other reads a body off a connection, using up the
 * prefetched bytes before the buffered reader and undoing chunked framing on the way. Buffered
 * writers and request streams come from pools, so each acquire must be matched by a release that
 * clears the borrowed pointers.
 */
#include "framework/lib/briskhttp/body_stream.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/object_pool.h"
#include "framework/lib/briskhttp/bytesconv.h"
#include "framework/lib/briskhttp/message_errors.h"

namespace framework::lib::briskhttp {

namespace {

core::util::ObjectPool<BufferedWriter>& bufferedWriterPool() {
  // Allocated once and not destroyed, so the pool can still be used while other static objects are
  // being torn down at exit.
  static auto* p = new core::util::ObjectPool<BufferedWriter>();
  return *p;
}

core::util::ObjectPool<internal::requestStream>& requestStreamPool() {
  static auto* p = new core::util::ObjectPool<internal::requestStream>();
  return *p;
}

// The readable end of a NewStreamReader pipe, with the writing thread.
class streamReader final : public ReadCloser {
 public:
  explicit streamReader(StreamWriter sw) : pc_(NewPipeConns()) {
    BufferedWriter* bw = internal::acquireBufferedWriter(&pc_->Conn1());
    // The thread holds a plain pointer to the pipe. This works because Close joins the thread
    // before pc_ is destroyed.
    PipeConns* pc = pc_.get();
    writer_ = std::jthread([pc, bw, sw = std::move(sw)] {
      lang::RunGuarded([&] { sw(*bw); },
                       [](const lang::Panic& p) { LOG_ERRORF("panic in body stream writer: %v", p.Text()); });
      // Also runs after a logged panic, so what was written before it still reaches the reader.
      // The flush must come before the close, and the writer goes back to the pool only once
      // nothing uses it.
      bw->Flush();
      pc->Conn1().Close();
      internal::releaseBufferedWriter(bw);
    });
  }
  ~streamReader() override { Close(); }

  IOResult Read(std::span<char> p) override { return pc_->Conn2().Read(p); }
  lang::error Close() override {
    // The pipe is closed before the join: a writer waiting on the pipe then fails and finishes,
    // where joining first could wait forever.
    pc_->Close();
    // The check lets Close run again from the destructor after an explicit call.
    if (writer_.joinable()) writer_.join();
    return nullptr;
  }

 private:
  std::unique_ptr<PipeConns> pc_;
  std::jthread writer_;
};

}  // namespace

std::unique_ptr<ReadCloser> NewStreamReader(StreamWriter sw) { return std::make_unique<streamReader>(std::move(sw)); }

namespace internal {

BufferedWriter* acquireBufferedWriter(Writer* w) {
  BufferedWriter* bw = bufferedWriterPool().Get();
  bw->Reset(w);
  return bw;
}

void releaseBufferedWriter(BufferedWriter* bw) {
  if (bw == nullptr) return;
  // Drops the pointer to the target, which may not outlive the writer's stay in the pool.
  bw->Reset(nullptr);
  bufferedWriterPool().Put(bw);
}

std::unique_ptr<requestStream> acquireRequestStream(headerInterface* header, std::string_view prefetched,
                                                    BufferedReader* r) {
  std::unique_ptr<requestStream> rs(requestStreamPool().Get());
  rs->header = header;
  rs->prefetchedBytes.b = prefetched;
  // Kept as a fixed total, which Read compares with totalBytesRead to tell whether prefetched
  // bytes remain.
  rs->prefetchedSize = prefetched.size();
  rs->reader = r;
  rs->totalBytesRead = 0;
  rs->chunkLeft = 0;
  return rs;
}

void releaseRequestStream(std::unique_ptr<requestStream> rs) {
  if (!rs) return;
  rs->header = nullptr;
  rs->prefetchedBytes.b = {};
  rs->prefetchedSize = 0;
  rs->reader = nullptr;
  rs->totalBytesRead = 0;
  rs->chunkLeft = 0;
  // Ownership passes from the unique_ptr to the pool.
  requestStreamPool().Put(rs.release());
}

// A length of -1 means chunked. Otherwise totalBytesRead decides the source: with length 10 and 4
// bytes prefetched, the first 4 come from memory and the other 6 from the reader.
IOResult requestStream::Read(std::span<char> p) {
  const int64_t contentLength = header->ContentLength();
  if (contentLength == -1) {
    // Zero means the stream stands at a chunk boundary, so a size line comes next.
    if (chunkLeft == 0) {
      auto size = parseChunkSize(*reader);
      if (!size) return {0, size.error()};
      if (*size == 0) {
        // A zero size ends the body. The trailer must be consumed here, and reaching the end of
        // input while doing so still counts as a normal end.
        lang::error err = header->ReadTrailer(*reader);
        if (err && err != ErrEOF()) return {0, err};
        return {0, ErrEOF()};
      }
      chunkLeft = *size;
    }
    if (static_cast<int64_t>(p.size()) > chunkLeft) p = p.first(static_cast<size_t>(chunkLeft));
    IOResult r = reader->Read(p);
    totalBytesRead += static_cast<int64_t>(r.n);
    chunkLeft -= static_cast<int64_t>(r.n);
    // The end of input inside a chunk means the body was cut short, so it must not look like a
    // normal end.
    if (r.err == ErrEOF()) r.err = ErrUnexpectedEOF();
    // The line end after the chunk's data is consumed now, so the next call starts at a size line.
    if (!r.err && chunkLeft == 0) r.err = readCrLf(*reader);
    return r;
  }
  if (totalBytesRead == contentLength) return {0, ErrEOF()};
  if (static_cast<int64_t>(prefetchedSize) > totalBytesRead) {
    const auto left = static_cast<size_t>(static_cast<int64_t>(prefetchedSize) - totalBytesRead);
    if (p.size() > left) p = p.first(left);
    IOResult r = prefetchedBytes.Read(p);
    totalBytesRead += static_cast<int64_t>(r.n);
    // End of stream comes with the data only if one call returned the whole body; otherwise the
    // next call reports it.
    if (static_cast<int64_t>(r.n) == contentLength) return {r.n, ErrEOF()};
    return r;
  }
  const int64_t left = contentLength - totalBytesRead;
  // With length -2 the difference is negative, so the read is not limited and the reader's own end
  // of input ends the body.
  if (left > 0 && static_cast<int64_t>(p.size()) > left) p = p.first(static_cast<size_t>(left));
  IOResult r = reader->Read(p);
  totalBytesRead += static_cast<int64_t>(r.n);
  if (r.err) return r;
  if (totalBytesRead == contentLength) r.err = ErrEOF();
  return r;
}

IOResult flushWriter::Write(std::string_view p) {
  IOResult r = wf->Write(p);
  if (r.err) return {0, r.err};
  // The compressor is flushed first because its pending output has to be in the buffered writer
  // before that one is flushed.
  if (lang::error err = wf->Flush()) return {0, err};
  if (lang::error err = bw->Flush()) return {0, err};
  return {r.n, nullptr};
}

lang::error readCrLf(BufferedReader& r) {
  for (const char expected : {'\r', '\n'}) {
    auto c = r.ReadByte();
    if (!c) {
      return brokenChunk(lang::Errorf("cannot read %q char at the end of chunk size: %w", expected, c.error()));
    }
    if (static_cast<char>(*c) != expected) {
      return brokenChunk(lang::Errorf("unexpected char %q at the end of chunk size. Expected %q",
                                      static_cast<char>(*c), expected));
    }
  }
  return nullptr;
}

// Returns the size and leaves the reader at the first data byte: "1a;x=1\r\n" gives 26.
lang::Result<int64_t> parseChunkSize(BufferedReader& r) {
  auto n = readHexInt(r);
  if (!n) return n;
  // Chunk extensions are ignored, but they count against the same limit as
  // a header block (the reader's size): a peer cannot stream them forever.
  const size_t maxExtension = r.Size();
  for (size_t extension = 0;; ++extension) {
    auto c = r.ReadByte();
    if (!c) {
      return lang::Fail(brokenChunk(lang::Errorf("cannot read '\\r' char at the end of chunk size: %w", c.error())));
    }
    if (*c == '\r') break;
    if (extension >= maxExtension) return lang::Fail(brokenChunk(lang::NewError("chunk extension too long")));
  }
  // The "\r" is put back so that readCrLf can check both characters of the line end.
  if (lang::error err = r.UnreadByte()) {
    return lang::Fail(brokenChunk(lang::Errorf("cannot unread '\\r' char at the end of chunk size: %w", err)));
  }
  if (lang::error err = readCrLf(r)) return lang::Fail(err);
  return n;
}

}  // namespace internal

}  // namespace framework::lib::briskhttp
