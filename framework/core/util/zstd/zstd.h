// File: zstd.h
// The zstd format for streams, byte blocks and whole files.
//
//   auto packed = zstd::ZSTDCompress(std::move(scratch), message, 3);
//   auto plain = zstd::ZSTDDecompress(std::string(), *packed);
//   lang::error err = zstd::CompressFile("segment.dat", "segment.dat.zst");
//
// Streams use a fresh encoder or decoder per call. The block functions share
// one encoder setting and one decoder setting for the whole process (made by
// the first caller) and may be called from any number of threads at once;
// each call borrows a codec context of its own from a small pool.
// Decompressing a source that ends inside a frame writes what could be
// decompressed and fails with "unexpected EOF".
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::core::util::zstd {

namespace lang = framework::core::lang;
namespace bytepool = framework::lib::bytepool;

// Streams everything `r` gives through a new encoder (default settings) into
// `w`, then ends the frame. Returns the copy error when there was one (the
// frame is still ended), else the error of ending it.
lang::error Compress(const bytepool::Reader& r, const bytepool::Writer& w);

// Streams `r` through a new decoder into `w`. Returns the read, decode or
// write error; "unexpected EOF" when the input ends inside a frame (what was
// decoded until then has been written).
lang::error Decompress(const bytepool::Reader& r, const bytepool::Writer& w);

// Compresses `src` in one call and returns the frame built in `dst`'s storage
// from its start (its content is discarded, its capacity reused). `level` is
// a zstd level mapped onto one of four speed classes (below 3: fastest, 3-5:
// default, 6-9: better, 10 and up: best); only the level of the first call in
// the process counts.
lang::Result<std::string> ZSTDCompress(std::string dst, std::string_view src, int level);

// Decompresses every frame of `src` into `dst`'s storage (content discarded).
lang::Result<std::string> ZSTDDecompress(std::string dst, std::string_view src);

// Compresses the file `src` into `dst` through `dst` + ".tmp", which is synced
// and renamed into place on success and removed on failure. Fails with
// "target file exits, skip <dst>" when `dst` exists and with "temp file for
// target file was exits, skip: <tmp>" when the temporary file is younger than
// 10 seconds (a conversion in progress); an older one is removed first.
// Failures to remove, sync, rename or close throw lang::Panic.
lang::error CompressFile(const std::string& src, const std::string& dst);

// Decompresses the file `src` into `dst` through `dst` + ".std_tmp", holding
// `lock` for writing during the whole call. An existing `dst` is left alone
// (no error). A truncated source still yields `dst` with the decoded prefix
// and returns "unexpected EOF"; any other failure removes the temporary file
// and leaves no `dst`. Failures to remove, sync, rename or close throw
// lang::Panic.
lang::error DecompressFile(std::shared_mutex& lock, const std::string& src, const std::string& dst);

namespace internal {
// The zstd level the shared encoder uses (0 before the first ZSTDCompress).
int SharedEncoderLevel();
// Forgets the shared encoder level, for tests only (no concurrent use).
void ResetSharedEncoderForTest();
}  // namespace internal

}  // namespace framework::core::util::zstd
