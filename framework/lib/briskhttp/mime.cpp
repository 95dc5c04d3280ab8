/*
 * Resolves content types in two independent ways: by file extension through a table, and by
 * content through the shared sniffer, to which the call is simply forwarded. The table is built on
 * the first extension lookup, from the built-in list and then from system files, whose lines are
 * split and handed to one registration method that fills an exact-case map and a lower-case map.
 * Lookups try the two maps in that order. Once built, the table is only read, which is why lookups
 * take no lock.
 */
#include "framework/lib/briskhttp/mime.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "framework/core/lang/strings.h"
#include "framework/core/util/mime_sniff.h"

namespace framework::lib::briskhttp {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

// ---- table by extension ---------------------------------------------------------------

// Loaded first: the shared MIME database only adds extensions missing here
// (the mime.types files, read only without that database, override).
constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Text types without a charset parameter get "; charset=utf-8".
std::string withTextCharset(std::string_view type) {
  std::string t(type);
  // The search runs on a lower-cased copy, so "text/plain; Charset=latin1" is left alone, while
  // "text/plain" becomes "text/plain; charset=utf-8".
  if (t.starts_with("text/") && lang::ToLowerASCII(t).find("charset=") == std::string::npos) t += "; charset=utf-8";
  return t;
}

struct mimeTable {
  std::unordered_map<std::string, std::string> byExt;       // as registered
  std::unordered_map<std::string, std::string> byExtLower;  // lower-cased keys

  void set(std::string_view ext, std::string_view type, bool keepExisting) {
    std::string key(ext);
    // The check uses the exact-case key, so ".C" can still be added when ".c" is present; both
    // then share one lower-case entry, which holds whichever was set last.
    if (keepExisting && byExt.contains(key)) return;
    std::string t = withTextCharset(type);
    // This map has to be filled first, because the next line moves both key and t away.
    byExtLower[lang::ToLowerASCII(key)] = t;
    byExt[std::move(key)] = std::move(t);
  }

  // Lines "weight:type:glob[:flags]", highest weight first; only plain
  // "*.ext" globs name an extension, and the first entry of an extension wins.
  bool loadGlobs(const char* path) {
    std::ifstream in(path);
    // False means only that the file could not be opened; one that opens but adds nothing still
    // counts as loaded.
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t a = line.find(':');
      if (a == std::string::npos) continue;
      const size_t b = line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string_view type = std::string_view(line).substr(a + 1, b - a - 1);
      std::string_view glob = std::string_view(line).substr(b + 1);
      if (const size_t c = glob.find(':'); c != std::string_view::npos) glob = glob.substr(0, c);
      if (!glob.starts_with("*.") || glob.size() < 3) continue;
      // For "50:text/plain:*.txt" the glob is "*.txt" and ext becomes ".txt".
      const std::string_view ext = glob.substr(1);
      // A glob such as "*.tar.gz" is dropped here, since ".tar.gz" has a second dot.
      if (ext.find_first_of("*?[") != std::string_view::npos || ext.find('.', 1) != std::string_view::npos) continue;
      set(ext, type, true);
    }
    return true;
  }

  // Lines "type ext ext ...", "#" starts a comment; later files override.
  void loadMimeTypes(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (const size_t h = line.find('#'); h != std::string::npos) line.resize(h);
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      while (!rest.empty()) {
        const size_t s = rest.find_first_not_of(" \t\r");
        if (s == std::string_view::npos) break;
        rest = rest.substr(s);
        const size_t e = rest.find_first_of(" \t\r");
        fields.push_back(rest.substr(0, e));
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
      }
      // "text/html html htm" registers ".html" and ".htm"; a line with a type alone registers
      // nothing.
      for (size_t i = 1; i < fields.size(); ++i) set(std::string(".") + std::string(fields[i]), fields[0], false);
    }
  }
};

const mimeTable& table() {
  // Initialising a function-local static runs once even when several threads arrive together. The
  // table is never freed, so references to it stay valid until the process ends.
  static const mimeTable* t = [] {
    auto* m = new mimeTable;
    for (const auto& [ext, type] : kBuiltinTypes) m->set(ext, type, false);
    // The second path is tried only when the first cannot be opened, so the two databases are
    // never merged.
    if (!m->loadGlobs("/usr/local/share/mime/globs2") && !m->loadGlobs("/usr/share/mime/globs2")) {
      for (const char* p : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                            "/etc/httpd/conf/mime.types"}) {
        m->loadMimeTypes(p);
      }
    }
    return m;
  }();
  return *t;
}

// ---- sniffing ---------------------------------------------------------------------------

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  const mimeTable& t = table();
  if (auto it = t.byExt.find(std::string(ext)); it != t.byExt.end()) return it->second;
  if (auto it = t.byExtLower.find(lang::ToLowerASCII(ext)); it != t.byExtLower.end()) return it->second;
  return {};
}

std::string_view DetectContentType(std::string_view data) { return util::DetectContentTypeView(data); }

}  // namespace framework::lib::briskhttp
