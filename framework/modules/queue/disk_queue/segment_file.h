// File: segment_file.h
// The file operations of segment and metadata files: an owned descriptor
// with Go-style error texts ("open <path>: no such file or directory"), a
// gathering write that retries short writes, and a buffered record reader
// that the queue's reader and the consumers keep for their whole life and
// point at one segment after another.
//
//   auto f = internal::SegmentFile::Open(path, O_RDWR | O_CREAT, 0600);
//   std::string_view parts[] = {prefix, payload};
//   auto written = f->WriteAll(parts);          // one writev when the kernel takes it all
//
// Each object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/core/lang/io_result.h"

namespace framework::lib::briskhttp {
class BufferedReader;
}

namespace framework::modules::queue::disk_queue::internal {

namespace lang = framework::core::lang;

// "file already closed": an operation on a file that was closed before.
const lang::error& ErrClosed();

// An open file, closed when destroyed.
class SegmentFile {
 public:
  SegmentFile() = default;
  ~SegmentFile();
  SegmentFile(SegmentFile&& other) noexcept;
  SegmentFile& operator=(SegmentFile&& other) noexcept;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // open(2) with `flags` and `mode`.
  static lang::Result<SegmentFile> Open(const std::string& path, int flags, int mode = 0600);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Moves the file offset to `pos` from the start.
  lang::error Seek(int64_t pos);
  // The file's current size.
  lang::Result<int64_t> Size() const;
  // Cuts the file to `size` bytes.
  lang::error Truncate(int64_t size);

  // The bytes written, in order, before the error.
  using WriteResult = lang::IOResult;
  // Writes every byte of the parts in order at the file offset with as few
  // writev(2) calls as the kernel allows, retrying short and interrupted
  // writes.
  WriteResult WriteAll(std::span<const std::string_view> parts);
  // read(2) into p: the count (0 at the end of the file) or the error.
  lang::Result<size_t> Read(std::span<char> p);
  // fsync(2).
  lang::error Sync();
  // Closes the descriptor; ErrClosed() when it was not open.
  lang::error Close();

 private:
  SegmentFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The size of the file at `path`.
lang::Result<int64_t> FileSize(const std::string& path);

// Reads records (a 4-byte big-endian length, then the payload) from the
// file it is pointed at, from that file's offset, through one buffer.
class RecordReader {
 public:
  RecordReader();
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads from `file` (which must outlive its use) from its current offset,
  // dropping what the buffer held.
  void Reset(SegmentFile* file);
  // The length prefix. "EOF" when the file ended before it, "unexpected EOF"
  // when it ended inside it.
  lang::Result<int32_t> ReadLength();
  // Exactly n payload bytes into `out` (replacing its content). The buffer
  // grows as bytes arrive, so a damaged length costs only what the file
  // holds. "EOF" / "unexpected EOF" as above.
  lang::error ReadPayload(std::string& out, size_t n);
  // Passes over n bytes; "unexpected EOF" when the file ends first.
  lang::error Skip(size_t n);

 private:
  class Source;
  lang::error ReadFull(char* p, size_t n);

  std::unique_ptr<Source> source_;
  std::unique_ptr<framework::lib::briskhttp::BufferedReader> reader_;
};

}  // namespace framework::modules::queue::disk_queue::internal
