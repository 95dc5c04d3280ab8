/*
 * Table-driven tests of the two lookups in mime.h: each row holds an input and the exact content
 * type expected, and a failing row prints its name. The extension tests run against the table
 * built on the host, so one of them depends on the system's MIME files, while the sniffing test
 * depends on its literal bytes alone.
 */
#include "framework/lib/briskhttp/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::lib::briskhttp {
namespace {

using namespace std::string_literals;

// ".HTML" shows the second lookup step: unless the host registers that exact spelling, only its
// lower-case form ".html" is found. Unknown and empty extensions both give "".
TEST(TypeByExtension, KnownAndUnknown) {
  struct {
    std::string_view name, ext, want;
  } rows[] = {
      {"html", ".html", "text/html; charset=utf-8"},
      {"upper case falls back to lower", ".HTML", "text/html; charset=utf-8"},
      {"css", ".css", "text/css; charset=utf-8"},
      {"png", ".png", "image/png"},
      {"json", ".json", "application/json"},
      {"unknown", ".no-such-extension", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(TypeByExtension(row.ext), row.want) << row.name;
}

// The built-in table has no ".txt", so this needs a host whose MIME files list it; otherwise the
// lookup gives "".
TEST(TypeByExtension, TextTypesCarryCharset) {
  // .txt comes from the system's database, which names no charset.
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
}

TEST(DetectContentType, Signatures) {
  struct {
    std::string_view name;
    // Rows with NUL bytes use the "s" suffix, which keeps the full length where a plain literal
    // would end at the first NUL. Literals such as "\x00" "asm" are split because "a" is a hex
    // digit and would be read as part of the escape.
    std::string data;
    std::string_view want;
  } rows[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"lower-case tag after spaces", " \n\t<html><body>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag without terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7 ...", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"gif", "GIF89a....", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04rest"s, "application/zip"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"woff2", "wOF2....", "font/woff2"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"plain text", "just some words\r\n", "text/plain; charset=utf-8"},
      {"binary", "\x00\x01\x02\x03"s, "application/octet-stream"},
      {"binary after 512 bytes is not seen", std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
  };
  // In the last row the \x01 is byte 513, one past the sniffed range, so the data still counts as
  // text.
  for (const auto& row : rows) EXPECT_EQ(DetectContentType(row.data), row.want) << row.name;
}

}  // namespace
}  // namespace framework::lib::briskhttp
