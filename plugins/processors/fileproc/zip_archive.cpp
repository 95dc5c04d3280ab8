/*
 * Reads ZIP archives through libzip and writes their entries to disk under a path check and a byte
 * limit. Open copies the entry table once; later calls work from that copy and go back to libzip
 * by index for the bytes. Stream does the decompressing, while Read collects its pieces in memory
 * and WriteEntryToFile sends them to a file. extractZipFile settles the destination before it
 * creates anything, and one budget handed from entry to entry adds up their sizes.
 */
#include "plugins/processors/fileproc/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"

namespace plugins::processors::fileproc {

struct ZipArchive::Impl {
  zip_t* z = nullptr;
  ~Impl() {
    if (z) zip_discard(z);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from archive
// has a null impl_ and must not be streamed from.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

lang::Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text belongs to err, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return lang::Fail(lang::Errorf("open %s: %s", path, text));
  }
  auto impl = std::make_unique<Impl>();
  impl->z = z;
  ZipArchive archive(std::move(impl));
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Entries without a readable name are left out, so a position in entries_ can differ from the
    // archive's own index; Stream has to go by Index.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    Entry e;
    e.Name = st.name;
    e.Index = static_cast<uint64_t>(i);
    e.Size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.IsDir = !e.Name.empty() && e.Name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix archivers keep the file mode in the upper 16 bits, so a stored 0120777 << 16 comes
      // back as a link.
      e.IsSymlink = S_ISLNK(static_cast<mode_t>(attributes >> 16));
    }
    archive.entries_.push_back(std::move(e));
  }
  return archive;
}

// A linear, case-sensitive scan; of several entries with one name the first wins.
const ZipArchive::Entry* ZipArchive::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

lang::error ZipArchive::Stream(const Entry& e, uint64_t limit,
                               const std::function<bool(std::string_view)>& sink) const {
  zip_file_t* f = zip_fopen_index(impl_->z, e.Index, 0);
  if (!f) return lang::Errorf("open entry %s: %s", e.Name, zip_strerror(impl_->z));
  char buf[64 * 1024];
  uint64_t total = 0;
  lang::error err;
  while (true) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      err = lang::Errorf("read entry %s: %s", e.Name, zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before the sink runs, so the sink never receives more than limit bytes: with limit
    // 4, a first piece of 10 bytes fails undelivered. Pieces delivered earlier are not taken back.
    if (total > limit) {
      err = lang::Errorf("entry %s is larger than %d bytes", e.Name, limit);
      break;
    }
    if (!sink(std::string_view(buf, static_cast<size_t>(n)))) {
      err = lang::NewError("write failed");
      break;
    }
  }
  zip_fclose(f);
  return err;
}

lang::Result<std::string> ZipArchive::Read(const Entry& e, uint64_t limit) const {
  std::string out;
  lang::error err = Stream(e, limit, [&](std::string_view p) {
    out.append(p);
    return true;
  });
  if (err) return lang::Fail(err);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the last real part. With none left it is dropped under a root ("/../x"
      // gives "/x") but kept in a relative path ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

lang::error MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return lang::Errorf("mkdir %s: %s", cur, std::strerror(errno));
    }
    i = j + 1;
  }
  struct stat st{};
  // EEXIST above also covers a plain file, so the finished path is checked; lstat does not follow
  // a link, so a link in last place is refused too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return lang::Errorf("mkdir %s: not a directory", path);
  return nullptr;
}

}  // namespace

lang::error extractZipFile(const ZipArchive& zip, const ZipArchive::Entry& e, const std::string& target,
                           ExtractBudget& budget) {
  const std::string root = CleanPath(target);
  const std::string dest = CleanPath(target + "/" + e.Name);
  // The closing slash keeps siblings out: for root "/t", the name "../tmp/x" cleans to "/tmp/x",
  // which starts with "/t" but not with "/t/".
  const std::string prefix = root == "/" ? root : root + "/";
  // A NUL would end the path early at c_str(), so the path opened would not be the one checked
  // here.
  if (e.Name.find('\0') != std::string::npos || !dest.starts_with(prefix) || dest.size() == prefix.size()) {
    return lang::Errorf("illegal file path: %s", dest);
  }
  if (e.IsSymlink) {
    LOG_WARNF("skipping symbolic link [%s] in archive", e.Name);
    return nullptr;
  }
  if (e.IsDir) return MakeDirs(dest);
  if (lang::error err = MakeDirs(dest.substr(0, dest.rfind('/')))) return err;
  return WriteEntryToFile(zip, e, dest, budget, false);
}

lang::error WriteEntryToFile(const ZipArchive& zip, const ZipArchive::Entry& e, const std::string& dest,
                             ExtractBudget& budget, bool keepExisting) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (keepExisting ? O_EXCL : O_TRUNC);
  const int fd = ::open(dest.c_str(), flags, 0600);
  if (fd < 0 && keepExisting && errno == EEXIST) return nullptr;
  if (fd < 0) return lang::Errorf("open %s: %s", dest, std::strerror(errno));
  lang::error werr;
  // min keeps the unsigned subtraction from wrapping if Written is already past the maximum.
  const uint64_t left = kMaxExtractBytes - std::min(budget.Written, kMaxExtractBytes);
  lang::error err = zip.Stream(e, left, [&](std::string_view p) {
    for (size_t off = 0; off < p.size();) {
      const ssize_t n = ::write(fd, p.data() + off, p.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        werr = lang::Errorf("write %s: %s", dest, std::strerror(errno));
        return false;
      }
      off += static_cast<size_t>(n);
    }
    budget.Written += p.size();
    return true;
  });
  if (::close(fd) != 0) LOG_ERRORF("Close() failed with error: %s", std::strerror(errno));
  // Stream knows a failed write only as "write failed", so werr, which has the path and reason,
  // goes first.
  return werr ? werr : err;
}

}  // namespace plugins::processors::fileproc
