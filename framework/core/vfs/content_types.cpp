// Types by file extension: the types of the web UI's files first, so they
// do not depend on what the machine's tables say, then the system's table
// (briskhttp's, read from the shared MIME database or /etc/mime.types).
#include <utility>

#include "framework/core/vfs/file_server_internal.h"
#include "framework/lib/briskhttp/mime.h"

namespace framework::core::vfs::internal {

namespace {

constexpr std::pair<std::string_view, std::string_view> kWebTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".woff2", "font/woff2"},
};

}  // namespace

std::string typeByExtension(std::string_view name) {
  // The extension of the last element (Go's filepath.Ext).
  std::string_view ext;
  for (size_t i = name.size(); i > 0; i--) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') {
      ext = name.substr(i - 1);
      break;
    }
  }
  if (ext.empty()) return {};
  for (const auto& [e, type] : kWebTypes) {
    if (e == ext) return std::string(type);
  }
  return framework::lib::briskhttp::TypeByExtension(ext);
}

}  // namespace framework::core::vfs::internal
