#include "plugins/processors/fileproc/plain_text.h"

#include <array>
#include <fstream>
#include <string>

#include "framework/core/lang/utf8.h"
#include "plugins/processors/fileproc/file_names.h"

namespace plugins::processors::fileproc {

namespace {

namespace lang = framework::core::lang;

constexpr std::array<std::string_view, 40> kPlainTextExtensions = {
    ".txt", ".text", ".log",  ".md",  ".markdown", ".csv", ".tsv", ".json", ".jsonl", ".ndjson",
    ".yaml", ".yml", ".toml", ".ini", ".c",        ".h",   ".cc",  ".cpp",  ".hpp",   ".cs",
    ".go",  ".rs",   ".java", ".kt",  ".py",       ".rb",  ".js",  ".ts",   ".tsx",   ".jsx",
    ".php", ".sh",   ".sql",  ".swift", ".scala",  ".lua", ".r",   ".cxx",  ".hh",    ".mjs",
};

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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxPlainTextBytes) return std::nullopt;
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  // A file that changed size while read is read by the server instead.
  if (in.gcount() != size || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!IsPlainUTF8(text)) return std::nullopt;
  return text;
}

}  // namespace plugins::processors::fileproc
