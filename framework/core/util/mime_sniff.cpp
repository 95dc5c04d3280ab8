/*
 * Finds a MIME type by trying signatures against the start of the data in a fixed order; the first
 * match wins. HTML tags and the XML prologue are tried after leading whitespace, then come the
 * masked signatures of kSigs, the MP4 box test and kSigsAfterMP4, all from byte 0. If nothing
 * matches, a scan for control bytes decides between plain text and octet-stream. The order is part
 * of the result, because some signatures overlap. The answers are views of string literals, so
 * they outlive the data.
 */
#include "framework/core/util/mime_sniff.h"

#include <algorithm>
#include <cstdint>

namespace framework::core::util {

namespace {

// The vertical tab 0x0B is left out on purpose of the table's logic: isBinaryByte counts it as
// binary.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A tag name of the HTML signatures: matched with ASCII letters folded to
// upper case and followed by a space or ">".
bool htmlMatch(std::string_view data, std::string_view sig) {
  // The extra byte is the one that ends the tag, so data that stops right after "<p" doesn't
  // match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    auto db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only where the signature
    // has a letter; the '1' of "<H1" (0x31) would become 0x11 and never match.
    if (sig[i] >= 'A' && sig[i] <= 'Z') db &= 0xDF;
    if (db != static_cast<unsigned char>(sig[i])) return false;
  }
  // Without this check "<P" would also accept "<pre>".
  const char t = data[sig.size()];
  return t == ' ' || t == '>';
}

// The mask is applied to the data only. A 0x00 mask byte therefore needs 0x00 in the pattern and
// lets any data byte through, as for the four size bytes after "RIFF". The mask must be at least
// as long as the pattern.
bool maskedMatch(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// The sv literals carry their own length, which patterns with zero bytes depend on: built from a
// plain C string, the icon pattern would end before its first byte.
struct maskedSig {
  std::string_view pat;
  std::string_view mask;
  std::string_view type;
};

// Letters must be upper case here, since htmlMatch folds the data up and not the signature.
constexpr std::string_view kHTMLSigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                          "<B", "<BODY", "<BR", "<P", "<!--"};

// Checked in order after the HTML and XML signatures; the MP4 test comes
// between the two lists, where the standard has it.
constexpr maskedSig kSigs[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// The fontobject pattern ignores 34 bytes and then wants "LP", so it can match data that begins
// like a later entry. Moving it below the zip signature would change the answer for such data.
constexpr maskedSig kSigsAfterMP4[] = {
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
};

// Needs at least four bytes. Each goes through unsigned char first, because a negative char would
// spread its sign over the higher bits.
uint32_t bigEndian32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose "ftyp" box names a brand starting "mp4".
bool isMP4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the first brand.
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data);
  // The whole box has to lie inside the data, which is at most 512 bytes here. This also keeps the
  // substr calls below within range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. A box of size 0x18 (24) is checked at 8, 16 and 20.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes from
// 0x80 up, so UTF-8 text isn't taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view DetectContentTypeView(std::string_view data) {
  // Cut before any test, so neither the whitespace skip nor an MP4 box can reach further.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  // Only the HTML and XML tests use this view; the others need their bytes at the very start.
  const std::string_view afterWS = data.substr(firstNonWS);
  for (std::string_view sig : kHTMLSigs) {
    if (htmlMatch(afterWS, sig)) return "text/html; charset=utf-8";
  }
  if (maskedMatch(afterWS, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  for (const maskedSig& s : kSigs) {
    if (maskedMatch(data, s.pat, s.mask)) return s.type;
  }
  if (isMP4(data)) return "video/mp4";
  for (const maskedSig& s : kSigsAfterMP4) {
    if (maskedMatch(data, s.pat, s.mask)) return s.type;
  }
  // Empty data has no binary byte and so counts as text.
  if (std::none_of(data.begin(), data.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

std::string DetectContentType(std::string_view data) { return std::string(DetectContentTypeView(data)); }

}  // namespace framework::core::util
