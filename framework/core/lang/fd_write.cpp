#include "framework/core/lang/fd_write.h"

#include <limits.h>
#include <sys/uio.h>

#include <cerrno>

namespace framework::core::lang {

namespace {

// iovecs handed to one writev call.
constexpr size_t kMaxVecs = IOV_MAX < 256 ? IOV_MAX : 256;

}  // namespace

FdWrite WriteAll(int fd, std::span<const std::string_view> parts) {
  FdWrite r;
  iovec vecs[kMaxVecs];
  size_t next = 0;  // first part not yet in vecs
  size_t skip = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    // Gather the next parts, joining neighbours in memory.
    size_t count = 0;
    size_t i = next;
    size_t offset = skip;
    for (; i < parts.size(); ++i, offset = 0) {
      const char* data = parts[i].data() + offset;
      const size_t len = parts[i].size() - offset;
      if (len == 0) continue;
      if (count > 0 && static_cast<const char*>(vecs[count - 1].iov_base) + vecs[count - 1].iov_len == data) {
        vecs[count - 1].iov_len += len;
        continue;
      }
      if (count == kMaxVecs) break;
      vecs[count++] = iovec{const_cast<char*>(data), len};
    }
    if (count == 0) break;
    ssize_t w = ::writev(fd, vecs, static_cast<int>(count));
    if (w < 0) {
      if (errno == EINTR) continue;
      r.errnum = errno;
      return r;
    }
    r.n += w;
    // Move past what the kernel took.
    size_t done = static_cast<size_t>(w);
    while (next < parts.size() && done >= parts[next].size() - skip) {
      done -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += done;
  }
  return r;
}

}  // namespace framework::core::lang
