/*
 * Works on file names as plain text, without touching the file system. LowerExtension feeds
 * ContentTypeFromURL, which looks the extension up in a table, and IsImage asks that result for
 * one class. LastElement returns a view into its argument, which must outlive it; SafeBaseName
 * copies that view into a name fit for joining to a directory.
 */
#include "plugins/processors/fileproc/file_names.h"

#include <utility>

namespace plugins::processors::fileproc {

namespace {

// Keys are compared with the result of LowerExtension, so they must be lower case and keep their
// dot.
constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
    {".md", "markdown"}, {".pdf", "pdf"},    {".png", "image"},  {".jpg", "image"},  {".jpeg", "image"},
    {".gif", "image"},   {".bmp", "image"},  {".tif", "image"},  {".tiff", "image"}, {".webp", "image"},
    {".jfif", "image"},  {".doc", "docx"},   {".docx", "docx"},  {".ppt", "pptx"},   {".pptx", "pptx"},
    {".pptm", "pptx"},   {".xls", "xlsx"},   {".xlsx", "xlsx"},
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view LastElement(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && IsSeparator(name[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !IsSeparator(name[start - 1])) --start;
  return name.substr(start, end - start);
}

std::string LowerExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    // Stopping at a separator keeps a directory's dot out: "dir.pdf/file" has no extension.
    if (IsSeparator(c)) break;
    if (c == '.') {
      std::string ext(path.substr(i - 1));
      for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return ext;
    }
  }
  return {};
}

std::string ContentTypeFromURL(std::string_view url) {
  const std::string ext = LowerExtension(url);
  for (const auto& [e, cls] : kClasses) {
    if (e == ext) return std::string(cls);
  }
  return {};
}

bool IsImage(std::string_view fileName) { return ContentTypeFromURL(fileName) == "image"; }

std::string Escape(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || chars.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string SafeBaseName(std::string_view name) {
  std::string out;
  for (char c : LastElement(name)) {
    if (c != '\0') out += c;
  }
  // Tested after the NUL bytes are gone, since removing them can leave an empty or dotted name.
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

std::string AttachmentFileName(std::string_view name, std::string_view id) {
  const std::string_view base = LastElement(name);
  // A ".." is not replaced by the id; SafeBaseName turns it into "file".
  return SafeBaseName(base.empty() || base == "." ? id : base);
}

}  // namespace plugins::processors::fileproc
