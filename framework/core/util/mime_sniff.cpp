#include "framework/core/util/mime_sniff.h"

#include <array>
#include <cstdint>
#include <vector>

namespace framework::core::util {

namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == 0x0c || c == '\r' || c == ' '; }

// A tag-terminating byte of the standard: a space or ">".
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// A binary data byte of the standard (a control byte that text never holds).
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// The pattern-matching algorithm: `pattern` under `mask` at the start of
// `data`, after leading whitespace when `skipWhitespace`.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask, bool skipWhitespace) {
  size_t i = 0;
  if (skipWhitespace) {
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < pattern.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    const unsigned char m = static_cast<unsigned char>(mask[k]);
    if ((static_cast<unsigned char>(data[i + k]) & m) != static_cast<unsigned char>(pattern[k])) return false;
  }
  return true;
}

bool HasPrefix(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// An HTML signature: the tag compared case-insensitively after whitespace,
// followed by a tag-terminating byte.
bool MatchHTMLTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[i + k]);
    const unsigned char want = static_cast<unsigned char>(tag[k]);
    if (want >= 'A' && want <= 'Z') b &= 0xDF;  // letters compare without case
    if (b != want) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[i + tag.size()]));
}

constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Image, font and archive signatures without a mask.
const std::vector<Exact>& ExactSignatures() {
  static const std::vector<Exact> table = {
      {std::string_view("%PDF-"), "application/pdf"},
      {std::string_view("%!PS-Adobe-"), "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {std::string_view("BM"), "image/bmp"},
      {std::string_view("GIF87a"), "image/gif"},
      {std::string_view("GIF89a"), "image/gif"},
      {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string_view(".snd"), "audio/basic"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {std::string_view("ID3"), "audio/mpeg"},
      {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {std::string_view("OTTO"), "font/otf"},
      {std::string_view("ttcf"), "font/collection"},
      {std::string_view("wOFF"), "font/woff"},
      {std::string_view("wOF2"), "font/woff2"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  return table;
}

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Signatures with a mask: RIFF containers, the embedded OpenType font.
const std::vector<Masked>& MaskedSignatures() {
  static const std::vector<Masked> table = {
      {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14), std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
       "image/webp"},
      {std::string_view("FORM\x00\x00\x00\x00" "AIFF", 12), std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
       "audio/aiff"},
      {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
       "audio/wave"},
      {std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12), std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
       "video/avi"},
      {std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
                        36),
       std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF",
                        36),
       "application/vnd.ms-fontobject"},
  };
  return table;
}

uint32_t BigEndian32(std::string_view d, size_t at) {
  return (uint32_t(static_cast<unsigned char>(d[at])) << 24) | (uint32_t(static_cast<unsigned char>(d[at + 1])) << 16) |
         (uint32_t(static_cast<unsigned char>(d[at + 2])) << 8) | uint32_t(static_cast<unsigned char>(d[at + 3]));
}

// The standard's "matches the signature for MP4".
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  const uint32_t boxSize = BigEndian32(d, 0);
  if (boxSize % 4 != 0 || d.size() < boxSize || boxSize < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// A text resource: the first non-whitespace byte of `d` opens a tag.
std::string_view SniffMarkup(std::string_view d) {
  for (std::string_view tag : kHTMLTags) {
    if (MatchHTMLTag(d, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  return {};
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  const std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  if (std::string_view markup = SniffMarkup(d); !markup.empty()) return std::string(markup);
  for (const Exact& sig : ExactSignatures()) {
    if (HasPrefix(d, sig.prefix)) return std::string(sig.type);
  }
  for (const Masked& sig : MaskedSignatures()) {
    if (MatchMasked(d, sig.pattern, sig.mask, false)) return std::string(sig.type);
  }
  if (IsMP4(d)) return "video/mp4";
  for (char c : d) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace framework::core::util
