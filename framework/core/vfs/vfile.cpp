/*
 * Turns table rows into entries whose text is decoded on demand, and serves the decoded bytes
 * through seekable readers. BuildTable keeps only views of the text, so building the table decodes
 * nothing. VFile::File calls decode for an entry that is not empty, which fills data_ once under
 * the entry's mutex, and gives the shared bytes to an httpFile with a position of its own. Open
 * files point at their entry without owning it, but they do own a share of the bytes.
 */
#include "framework/core/vfs/vfile.h"

#include <algorithm>
#include <cstring>

#include "framework/core/lang/base64.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/zstd/zstd.h"

namespace framework::core::vfs {

namespace zstd = framework::core::util::zstd;

namespace {

// The open file of an entry (httpFile): a reader over the bytes it was
// opened on, which it keeps alive.
class httpFile final : public vfs::File {
 public:
  httpFile(const VFile* entry, std::shared_ptr<const std::string> data) : entry_(entry), data_(std::move(data)) {}

  // The end is reported only by a call that starts at or past it: with 10 bytes and position 6, a
  // read of 7000 gives 4 bytes and no error, and the next gives ErrEOF. The position check comes
  // first because Seek may leave pos_ past the end, where the subtraction below would wrap.
  briskhttp::IOResult Read(std::span<char> p) override {
    const std::string_view b = bytes();
    if (pos_ >= static_cast<int64_t>(b.size())) return {0, briskhttp::ErrEOF()};
    const size_t n = std::min(p.size(), b.size() - static_cast<size_t>(pos_));
    std::memcpy(p.data(), b.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, nullptr};
  }

  lang::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int64_t at = offset;
    if (whence == SeekCurrent) at += pos_;
    if (whence == SeekEnd) at += static_cast<int64_t>(bytes().size());
    if (whence != SeekStart && whence != SeekCurrent && whence != SeekEnd) {
      return lang::Fail(lang::NewError("bytes.Reader.Seek: invalid whence"));
    }
    // A failed seek leaves pos_ unchanged. There is no upper limit: 20 in a file of 10 bytes is
    // accepted, and Read then reports the end.
    if (at < 0) return lang::Fail(lang::NewError("bytes.Reader.Seek: negative position"));
    pos_ = at;
    return at;
  }

  lang::error Close() override { return nullptr; }
  lang::Result<FileInfos> Readdir(int) override { return FileInfos{}; }
  lang::Result<std::shared_ptr<const FileInfo>> Stat() override {
    // The table outlives every open file: no ownership is taken.
    return std::shared_ptr<const FileInfo>(std::shared_ptr<const FileInfo>(), entry_);
  }

 private:
  // Null data stands for a folder or an empty file.
  std::string_view bytes() const { return data_ ? std::string_view(*data_) : std::string_view(); }

  const VFile* entry_;
  std::shared_ptr<const std::string> data_;
  int64_t pos_ = 0;
};

}  // namespace

VFile::VFile(std::string_view compressed, int64_t fileSize, int64_t modifyTime, bool isFolder, std::string fileName)
    : Compressed(compressed),
      FileSize(fileSize),
      ModifyTime(modifyTime),
      IsFolder(isFolder),
      FileName(std::move(fileName)) {}

lang::Time VFile::ModTime() const { return lang::Time(std::chrono::seconds(ModifyTime)); }

std::shared_ptr<const std::string> VFile::Data() const {
  std::lock_guard lock(decodeMu_);
  return data_;
}

lang::Result<std::shared_ptr<const std::string>> VFile::decode() const {
  // Held while decoding, so concurrent first opens of a large entry wait for
  // one decoding instead of each doing its own.
  std::lock_guard lock(decodeMu_);
  if (data_) return data_;
  std::string frame;
  size_t bad = 0;
  if (!lang::DecodeBase64(Compressed, frame, &bad)) {
    return lang::Fail(lang::Errorf("illegal base64 data at input byte %d", bad));
  }
  auto out = std::make_shared<std::string>();
  out->reserve(static_cast<size_t>(FileSize));
  size_t read = 0;
  lang::error err = zstd::Decompress(
      [&](std::span<uint8_t> room) -> lang::Result<size_t> {
        const size_t n = std::min(room.size(), frame.size() - read);
        std::memcpy(room.data(), frame.data() + read, n);
        read += n;
        return n;
      },
      [&](std::span<const uint8_t> data) {
        out->append(reinterpret_cast<const char*>(data.data()), data.size());
        return framework::lib::bytepool::IOResult{data.size(), nullptr};
      });
  if (err) return lang::Fail(err);
  // Checked before data_ is set, so a frame of the wrong size is never shared and data_ stays null
  // for the next attempt.
  if (static_cast<int64_t>(out->size()) != FileSize) {
    return lang::Fail(lang::Errorf("%q decodes to %d bytes instead of %d", FileName, out->size(), FileSize));
  }
  data_ = std::move(out);
  return data_;
}

lang::Result<std::unique_ptr<vfs::File>> VFile::File() const {
  std::shared_ptr<const std::string> data;
  // Folders and empty files skip decoding, so their data_ stays null.
  if (FileSize != 0) {
    auto decoded = decode();
    if (!decoded) {
      LOG_ERROR(decoded.error());
      return lang::Fail(decoded.error());
    }
    data = std::move(*decoded);
  }
  return std::unique_ptr<vfs::File>(std::make_unique<httpFile>(this, std::move(data)));
}

namespace internal {

std::unique_ptr<FileTable> BuildTable(std::span<const TableRow> rows, const char* texts) {
  auto table = std::make_unique<FileTable>();
  for (const TableRow& row : rows) {
    if (row.path == nullptr) continue;
    const std::string_view path(row.path);
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path becomes the name;
    // "/a/b.txt" gives "b.txt".
    std::string name(path.substr(path.rfind('/') + 1));
    const std::string_view text = row.folder ? std::string_view() : std::string_view(texts + row.offset, row.length);
    // Builds the entry in place, as a VFile cannot be copied. For a repeated path the first row is
    // kept.
    table->try_emplace(std::string(path), text, row.size, row.time, row.folder, std::move(name));
  }
  return table;
}

}  // namespace internal

}  // namespace framework::core::vfs
