/*
 * Runs sample data through both forms of the sniffer and expects the same type from each, then
 * checks the limit on how much data is looked at. The samples are mostly just long enough to match
 * their signature.
 */
#include "framework/core/util/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::core::util {
namespace {

// Besides one match per kind, the rows cover near misses and overlaps, such as an MP4 box without
// an mp4 brand.
TEST(MimeSniffTest, Signatures) {
  using namespace std::string_literals;
  // The data is a std::string built with the s suffix where it holds zero bytes, which a plain
  // literal would be cut at. "\x18" and "ftyp" are separate literals because the 'f' would
  // otherwise be read as part of the hex escape.
  struct {
    std::string data;
    const char* want;
  } rows[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"\x01\x02 binary"s, "application/octet-stream"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<p" must be followed by ' ' or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"BM....", "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"PK\x03\x04rest", "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"wOFF", "font/woff"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  qt  "s, "application/octet-stream"},
      // The standard's order decides where signatures overlap: the embedded
      // OpenType font ("LP" at 34) comes after MP4 and before the archives.
      {"PK\x03\x04"s + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\0\x01\0\0"s + std::string(30, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\0\0\0\x24" "ftypmp42\0\0\0\0mp42isom"s + std::string(10, 'x') + "LP", "video/mp4"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DetectContentType(row.data), row.want) << row.data;
    EXPECT_EQ(DetectContentTypeView(row.data), row.want) << row.data;
  }
}

TEST(MimeSniffTest, OnlyTheFirst512BytesCount) {
  // Fills the window exactly, so the binary byte added next is the first one outside it.
  std::string text(kSniffLen, 'a');
  text += '\x01';
  EXPECT_EQ(DetectContentType(text), "text/plain; charset=utf-8");
  // The tag starts at byte 512 and is cut off; the spaces left over hold no binary byte and count
  // as text.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace framework::core::util
