// vfs_tablegen: turns a folder into an embedded file table at build time.
//
//   vfs_tablegen --root DIR --function NAME --out DIR/STEM [--level N] [--make-fixture]
//
// Writes three files:
//   STEM.b64  every file's bytes as one zstd frame in Base64, each text a
//             line feed followed by lines of 80 characters, each ending in a
//             line feed; the texts follow one another;
//   STEM.S    the assembler file that puts STEM.b64 into the program
//             (.incbin), as the symbol ruvo_vfs_NAME_text;
//   STEM.cpp  the rows of the table (path, size, time, place of the text)
//             and `const FileTable& NAME()` in framework::core::vfs.
// The texts go through the assembler because tens of megabytes as C++
// literals compile slowly. With --make-fixture the folder is first filled
// with the small test bundle (a few small files and an 8 MB pseudo-random
// script). Exits 1 on a failure, 2 on a usage error.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/vfs/table_text.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/assets/app.js"
  bool folder = false;
  int64_t size = 0;
  int64_t time = 0;
  size_t offset = 0;
  size_t length = 0;
};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "vfs_tablegen: " << why << "\n";
  std::exit(1);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) fail("cannot write " + p.string());
}

// A C++ string literal of any bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// FNV-1a: only marks the assembler file as changed when the texts change,
// so compiler caches (which do not read .incbin files) never reuse a stale
// object.
uint64_t digest(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void makeFixture(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "docs");
  fs::create_directories(root / "assets");
  writeFile(root / "index.html",
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>test</title></head>"
            "<body><div id=\"root\"></div></body></html>\n");
  writeFile(root / "app.js", "export const app = 1;\n");
  writeFile(root / "ten.txt", "0123456789");
  writeFile(root / "empty.txt", "");
  writeFile(root / "docs" / "index.html", "<!doctype html>\n<title>docs</title>\n");
  writeFile(root / "docs" / "guide.txt", "read me\n");
  // 8 MB that do not compress (splitmix64), so the table carries a large text.
  std::string big(8u << 20, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < big.size(); i += 8) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t k = 0; k < 8; k++) big[i + k] = static_cast<char>(z >> (8 * k));
  }
  writeFile(root / "assets" / "vendor-test.js", big);
}

int usage(const std::string& why) {
  std::cerr << "vfs_tablegen: " << why << "\n"
            << "usage: vfs_tablegen --root DIR --function NAME --out DIR/STEM [--level N] [--make-fixture]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, function, out;
  int level = 9;
  bool fixture = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--root") {
      if (!value(root)) return usage("--root needs a folder");
    } else if (a == "--function") {
      if (!value(function)) return usage("--function needs a name");
    } else if (a == "--out") {
      if (!value(out)) return usage("--out needs a path stem");
    } else if (a == "--level") {
      if (!value(v)) return usage("--level needs a number");
      level = std::atoi(v.c_str());
    } else if (a == "--make-fixture") {
      fixture = true;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (root.empty() || function.empty() || out.empty()) return usage("--root, --function and --out are required");
  if (function.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
      std::string::npos) {
    return usage("--function must be an identifier");
  }
  if (fixture) makeFixture(root);

  std::vector<Entry> entries;
  std::string texts;
  std::error_code ec;
  if (fs::exists(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      Entry e;
      e.path = "/" + fs::relative(p, root).generic_string();
      if (it->is_directory()) {
        e.folder = true;
      } else if (it->is_regular_file()) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) fail("cannot stat " + p.string());
        e.time = static_cast<int64_t>(st.st_mtime);
      } else {
        continue;
      }
      entries.push_back(std::move(e));
    }
    if (ec) fail("cannot list " + root + ": " + ec.message());
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (Entry& e : entries) {
    if (e.folder) continue;
    const std::string bytes = readFile(fs::path(root) / e.path.substr(1));
    std::string text;
    try {
      text = framework::core::vfs::EncodeTableText(bytes, level);
    } catch (const std::exception& ex) {
      fail(e.path + ": " + ex.what());
    }
    e.size = static_cast<int64_t>(bytes.size());
    e.offset = texts.size();
    e.length = text.size();
    texts += text;
  }

  const std::string symbol = "ruvo_vfs_" + function + "_text";
  const fs::path blob = fs::absolute(out + ".b64");
  writeFile(blob, texts);

  std::ostringstream as;
  char hash[32];
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(digest(texts)));
  as << "// Generated by vfs_tablegen from " << root << "; do not edit.\n"
     << "  .section .rodata." << symbol << ",\"a\"\n"
     << "  .global " << symbol << "\n"
     << "  .hidden " << symbol << "\n"
     << "  .type " << symbol << ", @object\n"
     << "  .balign 16\n"
     << symbol << ":\n"
     << "  .incbin " << literal(blob.string()) << "\n"
     << "  .byte 0\n"
     << "  .size " << symbol << ", .-" << symbol << "\n"
     << "  .set " << symbol << "_digest_" << hash << ", 0\n"
     << "  .section .note.GNU-stack,\"\",@progbits\n";
  writeFile(out + ".S", as.str());

  std::ostringstream cpp;
  cpp << "// Generated by vfs_tablegen from " << root << "; do not edit.\n"
      << "#include \"framework/core/vfs/vfile.h\"\n\n"
      << "extern \"C\" const char " << symbol << "[];\n\n"
      << "namespace framework::core::vfs {\n\n"
      << "namespace {\n"
      << "constexpr internal::TableRow kRows[] = {\n";
  for (const Entry& e : entries) {
    cpp << "    {" << literal(e.path) << ", " << e.size << ", " << e.time << ", " << (e.folder ? "true" : "false")
        << ", " << e.offset << ", " << e.length << "},\n";
  }
  if (entries.empty()) cpp << "    {nullptr, 0, 0, false, 0, 0},\n";
  cpp << "};\n"
      << "}  // namespace\n\n"
      << "const FileTable& " << function << "() {\n"
      << "  static const FileTable* table = internal::BuildTable(kRows, " << symbol << ").release();\n"
      << "  return *table;\n"
      << "}\n\n"
      << "}  // namespace framework::core::vfs\n";
  writeFile(out + ".cpp", cpp.str());
  return 0;
}
