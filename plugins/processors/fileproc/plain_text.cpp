/*
 * Decides whether a file can be taken as text directly and reads it if so. ReadPlainTextFile
 * judges the name and hands over to ReadPlainTextBytes, which opens the file, checks kind and
 * size, reads it whole and validates the result. Any doubt ends in nullopt, not an error.
 */
#include "plugins/processors/fileproc/plain_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/utf8.h"
#include "plugins/processors/fileproc/file_names.h"

namespace plugins::processors::fileproc {

namespace {

namespace lang = framework::core::lang;

// Entries are lower case with their dot. The count must equal the number of entries: a larger one
// would leave empty views, which match names without an extension.
constexpr std::array<std::string_view, 40> kPlainTextExtensions = {
    ".txt", ".text", ".log",  ".md",  ".markdown", ".csv", ".tsv", ".json", ".jsonl", ".ndjson",
    ".yaml", ".yml", ".toml", ".ini", ".c",        ".h",   ".cc",  ".cpp",  ".hpp",   ".cs",
    ".go",  ".rs",   ".java", ".kt",  ".py",       ".rb",  ".js",  ".ts",   ".tsx",   ".jsx",
    ".php", ".sh",   ".sql",  ".swift", ".scala",  ".lua", ".r",   ".cxx",  ".hh",    ".mjs",
};

// NUL is valid UTF-8, so it needs its own test to keep binary data out.
bool IsPlainUTF8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    if (s[at] == '\0') return false;
    const size_t width = lang::ValidRuneWidth(s.substr(at));
    if (width == 0) return false;
    at += width;
  }
  return true;
}

}  // namespace

bool IsPlainTextName(std::string_view path) {
  const std::string ext = LowerExtension(path);
  for (std::string_view e : kPlainTextExtensions) {
    if (ext == e) return true;
  }
  return false;
}

std::optional<std::string> ReadPlainTextFile(const std::string& path) {
  if (!IsPlainTextName(path)) return std::nullopt;
  return ReadPlainTextBytes(path);
}

std::optional<std::string> ReadPlainTextBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  lang::Cleanup closing([fd] { ::close(fd); });
  struct stat st{};
  // Asking the open descriptor, not the path, means that the file checked is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxPlainTextBytes) return std::nullopt;
  // One byte more than the size: a file that grew while read is read by the
  // server instead, as one that shrank.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    // A read may return fewer bytes than asked, so the loop goes on until end of file or a full
    // buffer.
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(st.st_size)) return std::nullopt;
  // Cuts the spare byte, whose NUL would fail the check below.
  text.resize(got);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!IsPlainUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace plugins::processors::fileproc
