/*
 * Builds the complete text of one e-mail in memory, from checked header values to the encoded body
 * and files. WriteMail refuses bad values first, then writes the common headers, and then grows a
 * single entity from the inside out: the body, wrapped with inline files if there are some,
 * wrapped again with attachments if there are some. Each entity carries its own headers, so the
 * same string can stand at the top of the message or as a part inside another. The first error
 * ends the work and no partial text is returned.
 */
#include "framework/plugins/smtp/mime_writer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"

namespace framework::plugins::smtp {

lang::error CheckHeaderValue(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return lang::Errorf("invalid header value: %q", value);
  return nullptr;
}

namespace internal {

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four input bytes give 4 * 2 + 1 = 9, and the resize below cuts that
  // to the 8 real characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The last, shorter line also gets its CRLF, and empty input gives no line at all. For 100
// characters the result is 76 and 24 characters plus two line ends, 104 in total.
std::string Base64Lines(std::string_view data) {
  const std::string all = Base64(data);
  std::string out;
  out.reserve(all.size() + all.size() / 76 * 2 + 2);
  for (size_t i = 0; i < all.size(); i += 76) {
    out.append(all, i, 76);
    out.append("\r\n");
  }
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t lineLen = 0;
  auto put = [&](std::string_view piece) {
    // Stopping at 75 leaves room for the "=" of a soft break within the 76 characters allowed per
    // line. Pieces are never split: at 74 characters an escape of three would reach 77, so it
    // moves whole to the next line.
    if (lineLen + piece.size() > 75) {
      out.append("=\r\n");
      lineLen = 0;
    }
    out.append(piece);
    lineLen += piece.size();
  };
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes the break
    if (c == '\n') {
      out.append("\r\n");
      lineLen = 0;
      continue;
    }
    // A space or tab at the end of a line may be stripped in transport, so there it is written as
    // =20 or =09.
    const bool atLineEnd = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    // Whatever is not plain is escaped byte by byte, so "é" becomes =C3=A9 and a CR without an LF
    // becomes =0D.
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    if (plain) {
      put(std::string_view(reinterpret_cast<const char*>(&text[i]), 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string QuoteParam(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string EncodeHeaderText(std::string_view value) {
  bool ascii = true;
  for (unsigned char c : value) ascii = ascii && c < 128;
  if (ascii) return std::string(value);
  // Words of at most 45 bytes (60 base64 characters), cut between UTF-8 characters.
  std::string out;
  size_t start = 0;
  while (start < value.size()) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte. With 44 ASCII bytes
    // followed by a two-byte character, the cut moves from 45 to 44 and the character goes whole
    // into the next word.
    size_t end = std::min(value.size(), start + 45);
    while (end < value.size() && end > start && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end--;
    // The leading space makes this a folded header line. Readers drop white space between adjacent
    // encoded words, so the text joins up again without a gap.
    if (!out.empty()) out.append("\r\n ");
    out.append("=?UTF-8?b?" + Base64(value.substr(start, end - start)) + "?=");
    start = end;
  }
  return out;
}

}  // namespace internal

namespace {

// Fifteen bytes become 30 hex digits, which need no quotes in the header. Each call draws a new
// value, so nested multiparts do not share a delimiter.
std::string Boundary() {
  unsigned char raw[15];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out.append(", ");
    out.append(s);
  }
  return out;
}

// Returns headers, a blank line and base64 content, the form Multipart expects of a part. Values
// are checked before they are appended.
lang::Result<std::string> FilePart(const MailFile& f, std::string_view disposition) {
  std::string part;
  for (const auto& [name, value] : f.Headers) {
    if (lang::error err = CheckHeaderValue(value)) return lang::Fail(err);
    part += name + ": " + value + "\r\n";
  }
  if (lang::error err = CheckHeaderValue(f.FileName)) return lang::Fail(err);
  part += "Content-Disposition: " + std::string(disposition) + "; filename=" + internal::QuoteParam(f.FileName) + "\r\n";
  part += "Content-Transfer-Encoding: base64\r\n\r\n";
  if (f.ReadFromPath) {
    std::ifstream in(f.Content, std::ios::binary);
    if (!in) return lang::Fail(lang::Errorf("open %s: no such file or directory", f.Content));
    std::ostringstream data;
    // An empty file sets the fail state of data, but str() still gives an empty string, so the
    // part is written without content.
    data << in.rdbuf();
    part += internal::Base64Lines(data.str());
  } else {
    part += internal::Base64Lines(f.Content);
  }
  return part;
}

// Wraps parts (each its headers, a blank line and content) into a multipart entity.
std::string Multipart(const std::string& subtype, const std::vector<std::string>& parts) {
  const std::string boundary = Boundary();
  std::string out = "Content-Type: multipart/" + subtype + ";\r\n boundary=" + boundary + "\r\n\r\n";
  // The CRLF after the part belongs to the next delimiter, which has to start on its own line.
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace

lang::Result<std::string> WriteMail(const Mail& mail) {
  // The raw subject is checked here, before EncodeHeaderText adds line folds of its own that this
  // check would refuse.
  for (const std::string* v : {&mail.From, &mail.Subject, &mail.ContentType}) {
    if (lang::error err = CheckHeaderValue(*v)) return lang::Fail(err);
  }
  for (const auto* list : {&mail.To, &mail.Cc}) {
    for (const auto& a : *list) {
      if (lang::error err = CheckHeaderValue(a)) return lang::Fail(err);
    }
  }

  std::string head = "MIME-Version: 1.0\r\n";
  char date[64];
  std::time_t now = std::chrono::system_clock::to_time_t(lang::Now());
  std::tm tm{};
  // Fills a local tm, where localtime would use a buffer shared by all threads that send mail.
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  head += "Date: " + std::string(date) + "\r\n";
  head += "From: " + mail.From + "\r\n";
  head += "To: " + Join(mail.To) + "\r\n";
  if (!mail.Cc.empty()) head += "Cc: " + Join(mail.Cc) + "\r\n";
  head += "Subject: " + internal::EncodeHeaderText(mail.Subject) + "\r\n";

  const std::string type = mail.ContentType.empty() ? std::string("text/plain") : mail.ContentType;
  std::string entity = "Content-Type: " + type + "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                       internal::QuotedPrintable(mail.Body);

  // Inline files must be wrapped first, so that they sit beside the body in multipart/related, and
  // the attachments then go around that whole.
  if (!mail.Embedded.empty()) {
    std::vector<std::string> parts{entity};
    for (const MailFile& f : mail.Embedded) {
      lang::Result<std::string> part = FilePart(f, "inline");
      if (!part) return part;
      parts.push_back(std::move(*part));
    }
    entity = Multipart("related", parts);
  }
  if (!mail.Attached.empty()) {
    std::vector<std::string> parts{entity};
    for (const MailFile& f : mail.Attached) {
      lang::Result<std::string> part = FilePart(f, "attachment");
      if (!part) return part;
      parts.push_back(std::move(*part));
    }
    entity = Multipart("mixed", parts);
  }
  // No blank line belongs between the two: the entity starts with its own Content-Type header, and
  // its blank line ends the header block.
  return head + entity;
}

}  // namespace framework::plugins::smtp
