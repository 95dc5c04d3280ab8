/*
 * Compresses and decompresses zstd data as streams between Reader and Writer callbacks, as whole
 * strings and as files. The stream functions make a context per call, while the string functions
 * borrow one from process-wide pools. The file functions run the stream ones between two
 * descriptors: OpenPair opens the source and a temporary file, and FinishConversion renames the
 * result into place or removes it. Failed opens, reads and writes come back as errors, but a
 * failed sync, rename, close or removal throws through Fatal.
 */
#include "framework/core/util/zstd/zstd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"

namespace framework::core::util::zstd {

namespace {

lang::error ZstdError(size_t code) { return lang::NewError(ZSTD_getErrorName(code)); }

// Built once and never destroyed, so the reference stays valid during exit. DecompressFile
// recognises this error by its text, so the wording must change in both places.
const lang::error& ErrUnexpectedEOF() {
  static const lang::error& err = *new lang::error(lang::NewError("unexpected EOF"));
  return err;
}

// Hands the data to the writer; a short write without an error is Go's
// io.ErrShortWrite.
lang::error WriteAll(const bytepool::Writer& w, const uint8_t* data, size_t n) {
  // The codecs often take input without giving output yet; the writer is not called for that.
  if (n == 0) return nullptr;
  bytepool::IOResult res = w(std::span<const uint8_t>(data, n));
  if (res.err) return res.err;
  if (res.n != n) return lang::NewError("short write");
  return nullptr;
}

// ---- shared block codecs ----------------------------------------------------------

// The speed class of a zstd level, as the level the encoder runs at.
int SpeedClassLevel(int level) {
  // A level of 8 runs at 7, and zero or negative levels run at 1.
  if (level < 3) return 1;
  if (level < 6) return 3;
  if (level < 10) return 7;
  return 11;
}

// 0 means that no call has fixed the level yet. SpeedClassLevel gives 1, 3, 7 or 11, so a stored
// level is never mistaken for it.
std::atomic<int> g_encoder_level{0};

// Idle codec contexts; each call borrows one and gives it back.
template <class Ctx, Ctx* (*Create)(), size_t (*Free)(Ctx*)>
class ContextPool {
 public:
  ~ContextPool() {
    for (Ctx* c : idle_) Free(c);
  }
  // Hands out the context returned last, or creates one once the lock is released, so that
  // creation holds up nobody else. The result may be null. A reused context keeps its earlier
  // settings, so the borrower must reset it.
  Ctx* Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Ctx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return Create();
  }
  // Takes ownership back: the context must not be null, nor be used by the caller afterwards.
  void Put(Ctx* c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(c);
      return;
    }
    Free(c);
  }

 private:
  // Limits idle contexts, not borrowed ones: 100 calls at once get 100 contexts, and if all are
  // then returned, 64 are kept and 36 freed.
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<Ctx*> idle_;
};

// Allocated and never deleted, so calls made during exit still find a live pool.
ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>& CompressContexts() {
  static auto* pool = new ContextPool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>();
  return *pool;
}
ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>& DecompressContexts() {
  static auto* pool = new ContextPool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>();
  return *pool;
}

// ---- file helpers -------------------------------------------------------------------

bytepool::Reader FdReader(int fd, const std::string& path) {
  // Copies the path for error texts but does not own fd, which must stay open while the reader is
  // in use. A read of 0 is passed on as the end of input.
  return [fd, path](std::span<uint8_t> room) -> lang::Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, room.data(), room.size());
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return lang::Fail(PathError("read", path, errno));
    }
  };
}

bytepool::Writer FdWriter(int fd, const std::string& path) {
  return [fd, path](std::span<const uint8_t> data) -> bytepool::IOResult {
    return WriteFully(fd, path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  };
}

[[noreturn]] void Fatal(lang::error err) { throw lang::Panic(std::move(err)); }

void MustRemove(const std::string& path) {
  if (lang::error err = FileDelete(path)) Fatal(err);
}

void MustSync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) Fatal(PathError("sync", path, errno));
}

void MustClose(int fd, const std::string& path) {
  if (::close(fd) != 0) Fatal(PathError("close", path, errno));
}

// Folds "a/../b" to "b" by text alone, without resolving symbolic links, and falls back to the
// path as given when no absolute one can be formed.
std::string AbsPath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// Opens `src` for reading and creates `tmp`; either failure is returned.
struct OpenedPair {
  // Either both descriptors are open and the caller must close them, or err is set and both are
  // -1.
  int in = -1;
  int out = -1;
  lang::error err;
};
OpenedPair OpenPair(const std::string& src, const std::string& tmp) {
  OpenedPair p;
  p.out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (p.out < 0) {
    p.err = PathError("open", tmp, errno);
    return p;
  }
  const std::string abs = AbsPath(src);
  p.in = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (p.in < 0) {
    p.err = PathError("open", abs, errno);
    ::close(p.out);  // the empty temporary file stays; a later call deals with it
    p.out = -1;
  }
  return p;
}

// Moves the synced temporary file into place (`keep`) or removes it, then
// closes both files; any failure is fatal.
void FinishConversion(const OpenedPair& files, const std::string& src, const std::string& tmp,
                      const std::string& dst, bool keep) {
  if (keep) {
    // Synced before the rename, so that after a crash dst does not name a file whose data never
    // reached the disk.
    MustSync(files.out, tmp);
    if (lang::error err = Rename(tmp, dst)) Fatal(err);
  } else {
    MustRemove(tmp);
  }
  // The rename or removal above acts on the name only, so the descriptor is still valid here.
  MustClose(files.out, tmp);
  MustClose(files.in, src);
}

}  // namespace

// Ends the frame once the reader gives 0, so empty input still yields a complete, empty frame. The
// level is zstd's default and not the one shared by ZSTDCompress.
lang::error Compress(const bytepool::Reader& r, const bytepool::Writer& w) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return lang::NewError("zstd: cannot create encoder");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  // Adds a content checksum to the frame, which lets the decoder report damaged data as an error.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::vector<uint8_t> in(ZSTD_CStreamInSize());
  std::vector<uint8_t> out(ZSTD_CStreamOutSize());
  lang::error copy_err;

  // Feeds one input piece (or the end of the frame) and writes what comes out.
  auto pump = [&](const uint8_t* data, size_t n, ZSTD_EndDirective mode) -> lang::error {
    ZSTD_inBuffer ib{data, n, 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      if (ZSTD_isError(rc)) return ZstdError(rc);
      if (lang::error err = WriteAll(w, out.data(), ob.pos)) return err;
      // When ending the frame, rc is what remains to be flushed, so the loop runs until it is 0.
      // Otherwise it is enough that the input was taken, as the encoder may keep output for a
      // later call.
      const bool done = mode == ZSTD_e_end ? rc == 0 : ib.pos == ib.size;
      if (done) return nullptr;
    }
  };

  for (;;) {
    lang::Result<size_t> got = r(std::span<uint8_t>(in.data(), in.size()));
    if (!got) {
      copy_err = got.error();
      break;
    }
    if (*got == 0) break;
    if (lang::error err = pump(in.data(), *got, ZSTD_e_continue)) {
      copy_err = err;
      break;
    }
  }
  // Runs after a failed copy too, so the writer can still be called then; the copy error is the
  // one returned.
  lang::error close_err = pump(nullptr, 0, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  return copy_err ? copy_err : close_err;
}

lang::error Decompress(const bytepool::Reader& r, const bytepool::Writer& w) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return lang::NewError("zstd: cannot create decoder");
  std::vector<uint8_t> in(ZSTD_DStreamInSize());
  std::vector<uint8_t> out(ZSTD_DStreamOutSize());
  lang::error err;
  bool in_frame = false;  // input seen that does not end a frame yet
  for (;;) {
    lang::Result<size_t> got = r(std::span<uint8_t>(in.data(), in.size()));
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) {
      // Input that ends between frames is complete, and so is input with no bytes at all.
      if (in_frame) err = ErrUnexpectedEOF();
      break;
    }
    ZSTD_inBuffer ib{in.data(), *got, 0};
    bool out_full = false;  // the decoder may hold more output for this input
    while (ib.pos < ib.size || out_full) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      size_t rc = ZSTD_decompressStream(dctx, &ob, &ib);
      if (ZSTD_isError(rc)) {
        err = ZstdError(rc);
        break;
      }
      // rc is 0 once a frame is decoded and flushed. Further input starts a new frame, so frames
      // placed one after another decode into one output.
      in_frame = rc != 0;
      // A full buffer may hold back output, unless the frame just ended:
      // asking again then would read as the start of another frame.
      out_full = ob.pos == ob.size && in_frame;
      if ((err = WriteAll(w, out.data(), ob.pos))) break;
    }
    // The breaks above leave only the inner loop; this one stops the reading.
    if (err) break;
  }
  ZSTD_freeDCtx(dctx);
  return err;
}

lang::Result<std::string> ZSTDCompress(std::string dst, std::string_view src, int level) {
  // The first caller fixes the level for the process.
  int shared_level = g_encoder_level.load();
  if (shared_level == 0) {
    // If two first callers race, one exchange succeeds, and the load below gives both the winner's
    // level.
    g_encoder_level.compare_exchange_strong(shared_level, SpeedClassLevel(level));
    shared_level = g_encoder_level.load();
  }
  ZSTD_CCtx* cctx = CompressContexts().Get();
  if (cctx == nullptr) return lang::Fail(lang::NewError("zstd: cannot create encoder"));
  // A pooled context still holds the parameters of its last use.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, shared_level);
  // dst only lends its storage, and its old content is overwritten. The bound is the worst-case
  // size, so the output fits and is cut to n afterwards.
  dst.resize(ZSTD_compressBound(src.size()));
  size_t n = ZSTD_compress2(cctx, dst.data(), dst.size(), src.data(), src.size());
  CompressContexts().Put(cctx);
  if (ZSTD_isError(n)) return lang::Fail(ZstdError(n));
  dst.resize(n);
  return dst;
}

lang::Result<std::string> ZSTDDecompress(std::string dst, std::string_view src) {
  dst.clear();
  // Without this, the decoder would wait for a frame header and the call would end as an
  // unexpected EOF.
  if (src.empty()) return dst;
  ZSTD_DCtx* dctx = DecompressContexts().Get();
  if (dctx == nullptr) return lang::Fail(lang::NewError("zstd: cannot create decoder"));
  // An earlier call may have stopped inside a frame, which the decoder would otherwise try to go
  // on with.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  // Start from the declared content size when the frame states one.
  unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  size_t room = src.size() * 4 + 64;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared < (1ull << 31)) {
    // The extra byte lets the loop see that the output is not full: 100 declared bytes stop at 100
    // of 101. Unknown sizes, or those from 2 GiB up, use the estimate instead, 464 for 100 input
    // bytes.
    room = static_cast<size_t>(declared) + 1;
  }
  dst.resize(std::max(room, dst.capacity()));
  ZSTD_inBuffer ib{src.data(), src.size(), 0};
  size_t used = 0;
  size_t rc = 0;
  lang::error err;
  for (;;) {
    // The size is at least 1 from the start, so doubling it makes room.
    if (used == dst.size()) dst.resize(dst.size() * 2);
    ZSTD_outBuffer ob{dst.data(), dst.size(), used};
    rc = ZSTD_decompressStream(dctx, &ob, &ib);
    used = ob.pos;
    if (ZSTD_isError(rc)) {
      err = ZstdError(rc);
      break;
    }
    // Done when all input is consumed and the decoder holds nothing more.
    if (ib.pos == ib.size && ob.pos < ob.size) break;
  }
  // Given back before the error checks, so failed calls return their context too.
  DecompressContexts().Put(dctx);
  if (!err && rc != 0) err = ErrUnexpectedEOF();
  if (err) return lang::Fail(err);
  dst.resize(used);
  return dst;
}

lang::error CompressFile(const std::string& src, const std::string& dst) {
  if (FileExists(dst)) return errors::New("target file exits, skip " + dst);
  const std::string tmp = dst + ".tmp";
  struct stat st;
  if (::stat(tmp.c_str(), &st) == 0) {
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A temporary file changed 4 seconds ago is taken as still being written and the call gives
    // up; one changed 15 seconds ago is taken as a leftover and removed.
    if (lang::Now() - modified < std::chrono::seconds(10)) {
      return errors::New("temp file for target file was exits, skip: " + tmp);
    }
    MustRemove(tmp);
  }
  OpenedPair files = OpenPair(src, tmp);
  if (files.err) return files.err;
  lang::error err = Compress(FdReader(files.in, src), FdWriter(files.out, tmp));
  FinishConversion(files, src, tmp, dst, !err);
  return err;
}

lang::error DecompressFile(std::shared_mutex& lock, const std::string& src, const std::string& dst) {
  // Held for the whole conversion, so a second caller with the same lock and target waits and then
  // finds the file. That is why a temporary file seen here needs no age check.
  std::unique_lock guard(lock);
  if (FileExists(dst)) {
    LOG_DEBUG("target file exists, skip ", dst);
    return nullptr;
  }
  const std::string tmp = dst + ".std_tmp";
  if (FileExists(tmp)) {
    MustRemove(tmp);
    LOG_WARN("temp file for decompress zstd file was exists, delete: ", tmp);
  }
  OpenedPair files = OpenPair(src, tmp);
  if (files.err) return files.err;
  lang::error err = Decompress(FdReader(files.in, src), FdWriter(files.out, tmp));
  // A source cut off inside a frame still yields the part decoded so far.
  FinishConversion(files, src, tmp, dst, !err || err.Error() == "unexpected EOF");
  // An unexpected EOF is returned although dst was put in place, so an error does not mean that
  // dst is absent.
  return err;
}

namespace internal {
int SharedEncoderLevel() { return g_encoder_level.load(); }
// Pooled contexts need no clearing, as each ZSTDCompress call sets the level on its context again.
void ResetSharedEncoderForTest() { g_encoder_level.store(0); }
}  // namespace internal

}  // namespace framework::core::util::zstd
