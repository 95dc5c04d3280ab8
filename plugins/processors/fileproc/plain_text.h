// File: plain_text.h
// Files whose text is their bytes (notes, tables, data and source code):
// read directly instead of sending them to the text-extraction server
// twice (text and embedded files), which gives nothing more for them.
//
//   if (auto text = fileproc::ReadPlainTextFile(path)) pages = {*text};
//   else ...;   // extraction server
//
// Any thread; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plugins::processors::fileproc {

// The largest plain-text file read directly; larger ones go to the server.
inline constexpr uint64_t kMaxPlainTextBytes = 64u << 20;

// Whether the file's extension (any case) names a plain-text kind: txt,
// text, log, md, markdown, csv, tsv, json, jsonl, ndjson, yaml, yml, toml,
// ini, and source code (c, h, cc, cxx, cpp, hh, hpp, cs, go, rs, java, kt,
// py, rb, js, mjs, ts, tsx, jsx, php, sh, sql, swift, scala, lua, r).
bool IsPlainTextName(std::string_view path);

// The file's bytes when its name is plain text, it holds at most
// kMaxPlainTextBytes, is valid UTF-8 (a byte order mark removed) and has no
// NUL byte; none otherwise (unreadable, another encoding, binary), and the
// caller takes the server's road, which detects the encoding.
std::optional<std::string> ReadPlainTextFile(const std::string& path);

// The same bytes test for a file whose name was judged already: a link
// in its place is not followed.
std::optional<std::string> ReadPlainTextBytes(const std::string& path);

}  // namespace plugins::processors::fileproc
