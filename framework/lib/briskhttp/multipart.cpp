/*
 * Parses a multipart/form-data body into a form and writes such bodies part by part. The parser
 * pulls chunks from the source into a sliding window, finds boundaries there, and alternates
 * between reading a part's header and its bytes; whatever the caller leaves of a part is skipped
 * when it asks for the next one. Form reading sorts parts into values and files by their
 * Content-Disposition and tracks two shrinking byte budgets that decide what is refused and what
 * goes to disk. The writer needs its boundary set before the first part, and its closing call ends
 * the body.
 */
#include "framework/lib/briskhttp/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/copy.h"
#include "framework/lib/briskhttp/header.h"

namespace framework::lib::briskhttp {

namespace {

constexpr int64_t kExtraValueBytes = int64_t{10} << 20;
constexpr size_t kReadChunk = 16384;
// Bounds a single line as well as the sum of one part's header lines, so input without line breaks
// cannot grow the window without end.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Kept apart from ErrEOF(), which means a properly closed body, so that callers can tell a
// truncated body from a finished one.
const lang::error& errNextPartEOF() {
  static const lang::error& err = *new lang::error(lang::NewError("multipart: NextPart: EOF"));
  return err;
}

// Blanks and tabs off both ends, and a carriage return off the end.
std::string_view trimSpace(std::string_view s) { return lang::TrimRight(lang::TrimLeft(s, " \t"), " \t\r"); }

// The reader's side of one multipart body: a window over the source with
// the part currently being read.
class partReader {
 public:
  // With boundary "xyz", dashBoundary_ is "--xyz", compared with whole lines before the first
  // part. delim_ is "\r\n--xyz", because the line break ahead of a later boundary belongs to the
  // delimiter and not to the part's data.
  partReader(Reader& src, std::string_view boundary)
      : src_(src), dashBoundary_("--" + std::string(boundary)), delim_("\r\n--" + std::string(boundary)) {}

  // Moves to the next part and reads its header; ErrEOF() after the last.
  lang::error NextPart(MIMEHeader& header) {
    header.clear();
    if (first_) {
      first_ = false;
      // Skip the preamble up to the first boundary line.
      for (;;) {
        auto line = readLine();
        if (!line) return line.error() == ErrEOF() ? errNextPartEOF() : line.error();
        std::string_view l = trimSpace(*line);
        if (l == dashBoundary_) break;
        // A closing line before any part is a valid empty body, so it ends the form without an
        // error.
        if (l.size() == dashBoundary_.size() + 2 && l.starts_with(dashBoundary_) && l.ends_with("--")) return ErrEOF();
      }
    } else {
      if (done_) return ErrEOF();
      // Skip the rest of the part before.
      if (lang::error err = discardPart()) return err;
      // After the delimiter: "--" ends the body, else the line ends.
      if (lang::error err = need(2)) return err == ErrEOF() ? errNextPartEOF() : err;
      if (buf_.compare(pos_, 2, "--") == 0) {
        done_ = true;
        return ErrEOF();
      }
      // Drops what is left of the boundary line, such as trailing blanks and the line break.
      auto rest = readLine();
      if (!rest) return rest.error() == ErrEOF() ? errNextPartEOF() : rest.error();
    }
    size_t headerBytes = 0;
    for (;;) {
      auto line = readLine();
      if (!line) return line.error() == ErrEOF() ? errNextPartEOF() : line.error();
      // Counts across all header lines of this part, since many short lines would each pass the
      // limit in readLine.
      headerBytes += line->size();
      if (headerBytes > kMaxHeaderBytes) return ErrMessageTooLarge();
      std::string_view l = *line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) break;
      const size_t colon = l.find(':');
      if (colon == std::string_view::npos) {
        return lang::NewError(lang::Sprintf("malformed MIME header line: %s", std::string(l)));
      }
      std::string key(trimSpace(l.substr(0, colon)));
      // mimeHeaderGet compares names exactly, so keys are normalised here, before they are stored.
      normalizeHeaderKey(key, false);
      header.emplace_back(std::move(key), std::string(trimSpace(l.substr(colon + 1))));
    }
    inPart_ = true;
    return nullptr;
  }

  // Reads part bytes; ErrEOF() at the part's end.
  IOResult Read(std::span<char> p) {
    if (!inPart_) return {0, ErrEOF()};
    for (;;) {
      const size_t avail = end() - pos_;
      const size_t at = buf_.find(delim_, pos_);
      if (at != std::string::npos) {
        // The end takes two calls when data precedes it: the first gives the bytes up to the
        // delimiter, the next finds the delimiter at pos_, consumes it and reports the end.
        if (at == pos_) {
          inPart_ = false;
          pos_ += delim_.size();
          return {0, ErrEOF()};
        }
        const size_t n = std::min(p.size(), at - pos_);
        return give(p, n);
      }
      // Bytes that cannot start a delimiter are safe to give.
      const size_t keep = std::min(avail, delim_.size() - 1);
      if (avail > keep) return give(p, std::min(p.size(), avail - keep));
      if (srcEOF_) return {0, ErrUnexpectedEOF()};
      if (lang::error err = fill()) return {0, err};
    }
  }

 private:
  size_t end() const { return buf_.size(); }

  IOResult give(std::span<char> p, size_t n) {
    std::memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

  lang::error discardPart() {
    if (!inPart_) return nullptr;
    char scratch[4096];
    for (;;) {
      IOResult r = Read(std::span<char>(scratch, sizeof(scratch)));
      if (r.err == ErrEOF()) return nullptr;
      if (r.err) return r.err == ErrUnexpectedEOF() ? errNextPartEOF() : r.err;
    }
  }

  // Reads more from the source, dropping consumed bytes first.
  lang::error fill() {
    // Moves the unread bytes to the front, so offsets into buf_ taken before this call no longer
    // hold unless they are relative to pos_.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    IOResult r = src_.Read(std::span<char>(buf_.data() + old, kReadChunk));
    buf_.resize(old + r.n);
    if (r.err == ErrEOF()) {
      srcEOF_ = true;
      // A source may return its last bytes together with the end of file. Those still have to be
      // scanned, so the end is reported only when nothing came, and srcEOF_ remembers it.
      return r.n > 0 ? nullptr : ErrEOF();
    }
    if (r.err) return r.err;
    return nullptr;
  }

  // Makes at least n unread bytes available behind pos_, or gives ErrEOF() when the source ends
  // first.
  lang::error need(size_t n) {
    while (end() - pos_ < n) {
      if (srcEOF_) return ErrEOF();
      lang::error err = fill();
      if (err && err != ErrEOF()) return err;
    }
    return nullptr;
  }

  // One line including its "\n" stripped (a trailing "\r" stays).
  lang::Result<std::string_view> readLine() {
    size_t from = pos_;
    for (;;) {
      const size_t nl = buf_.find('\n', from);
      if (nl != std::string::npos) {
        // The line is copied because a later fill() shifts buf_. The returned view points into
        // line_ and holds until the next readLine().
        line_.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return std::string_view(line_);
      }
      if (end() - pos_ > kMaxHeaderBytes) return lang::Fail(ErrMessageTooLarge());
      // Bytes already searched are not searched again. With pos_ at 100 and 50 bytes unread, from
      // becomes 50; fill() moves pos_ to 0, and the search resumes at 50, the first new byte.
      from = end() - pos_;
      if (srcEOF_) return lang::Fail(ErrEOF());
      lang::error err = fill();
      from += pos_;
      if (err && err != ErrEOF()) return lang::Fail(err);
    }
  }

  Reader& src_;
  const std::string dashBoundary_;
  const std::string delim_;
  std::string buf_;
  size_t pos_ = 0;
  std::string line_;
  bool srcEOF_ = false;
  bool first_ = true;
  bool inPart_ = false;
  bool done_ = false;
};

// Reads at most limit bytes of a part into out; callers ask for one byte
// more than they keep, so a count past their bound means the part is too large.
IOResult copyN(std::string& out, partReader& pr, int64_t limit) {
  IOResult res;
  char scratch[4096];
  const size_t max = static_cast<size_t>(std::max<int64_t>(limit, 0));
  while (res.n < max) {
    const size_t want = std::min(max - res.n, sizeof(scratch));
    IOResult r = pr.Read(std::span<char>(scratch, want));
    out.append(scratch, r.n);
    res.n += r.n;
    // A part that ends before the limit is a success; the caller learns its length from res.n.
    if (r.err == ErrEOF()) return res;
    if (r.err) {
      res.err = r.err == ErrUnexpectedEOF() ? errNextPartEOF() : r.err;
      return res;
    }
  }
  return res;
}

std::string tempDir() {
  const char* d = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return d != nullptr && *d != '\0' ? d : "/tmp";
}

// The last element of a path (Go's filepath.Base).
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "dir/a.txt" gives "a.txt", "a/b/" gives "b", "/" stays "/" and an empty path gives ".".
  if (p.empty()) return ".";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

lang::error writeAll(int fd, std::string_view p, const std::string& path) {
  while (!p.empty()) {
    // write may take fewer bytes than asked, so the loop advances by n and repeats; EINTR retries
    // with the same bytes.
    const ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace

std::string_view mimeHeaderGet(const MIMEHeader& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

const lang::error& ErrMessageTooLarge() {
  static const lang::error& err = *new lang::error(lang::NewError("multipart: message too large"));
  return err;
}

lang::Result<std::unique_ptr<ReadCloser>> MultipartFileHeader::Open() const {
  // An empty tmpfile is the mark of a file kept in memory, even when content is empty too.
  if (tmpfile.empty()) {
    class contentReader final : public ReadCloser {
     public:
      explicit contentReader(std::string_view b) : r_(b) {}
      IOResult Read(std::span<char> p) override { return r_.Read(p); }
      lang::error Close() override { return nullptr; }

     private:
      byteSliceReader r_;
    };
    return std::unique_ptr<ReadCloser>(std::make_unique<contentReader>(content));
  }
  const int fd = ::open(tmpfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(pathError("open", tmpfile, errno));
  return std::unique_ptr<ReadCloser>(std::make_unique<fileReader>(fd));
}

lang::error MultipartFormData::RemoveAll() {
  lang::error first;
  for (auto& [name, files] : File) {
    for (MultipartFileHeader& fh : files) {
      if (fh.tmpfile.empty()) continue;
      // A file that is already gone is no failure, and a failed removal does not stop the loop
      // from trying the rest.
      if (::unlink(fh.tmpfile.c_str()) != 0 && errno != ENOENT && !first) first = pathError("remove", fh.tmpfile, errno);
      // With the path cleared, a second RemoveAll() passes over this file.
      fh.tmpfile.clear();
    }
  }
  return first;
}

lang::Result<std::unique_ptr<MultipartFormData>> ReadMultipartFormData(Reader& r, std::string_view boundary,
                                                                       int64_t maxMemory) {
  auto form = std::make_unique<MultipartFormData>();
  partReader pr(r, boundary);
  int64_t maxValueBytes = maxMemory + kExtraValueBytes;
  if (maxValueBytes <= 0) maxValueBytes = maxMemory < 0 ? 0 : INT64_MAX;
  // Every failure after this point has to leave through here, so that temporary files already
  // recorded in the form are removed.
  auto fail = [&](lang::error err) -> lang::Result<std::unique_ptr<MultipartFormData>> {
    form->RemoveAll();
    return lang::Fail(std::move(err));
  };
  MIMEHeader header;
  for (;;) {
    lang::error err = pr.NextPart(header);
    if (err == ErrEOF()) break;
    if (err) return fail(err);
    const mediaParams disp = parseMediaParams(mimeHeaderGet(header, "Content-Disposition"));
    // Skipping a part needs no reading here, since the next NextPart() discards its bytes.
    if (disp.type != "form-data") continue;
    const std::string name(disp.get("name"));
    if (name.empty()) continue;
    const std::string_view rawFilename = disp.get("filename");
    // Only a non-empty filename makes a part a file; without one it is read as a plain value.
    if (rawFilename.empty()) {
      std::string value;
      // Asks for one byte beyond the budget, so that an oversized value drives maxValueBytes below
      // 0. INT64_MAX is passed as it is because adding 1 would overflow.
      IOResult c = copyN(value, pr, maxValueBytes == INT64_MAX ? INT64_MAX : maxValueBytes + 1);
      if (c.err) return fail(c.err);
      maxValueBytes -= static_cast<int64_t>(c.n);
      if (maxValueBytes < 0) return fail(ErrMessageTooLarge());
      form->Value[name].push_back(std::move(value));
      continue;
    }
    MultipartFileHeader fh;
    fh.Filename = baseName(rawFilename);
    fh.Header = header;
    std::string b;
    IOResult c = copyN(b, pr, maxMemory < 0 ? 0 : maxMemory + 1);
    if (c.err) return fail(c.err);
    // With maxMemory at 8192, a 5 MiB file yields 8193 bytes in b, which exceeds the limit and
    // sends it to disk. A file of exactly 8192 bytes stays in memory.
    if (static_cast<int64_t>(c.n) > maxMemory) {
      std::string path = tempDir() + "/multipart-XXXXXX";
      // mkstemp creates the file and replaces the X characters in path, so path names the real
      // file from here on.
      const int fd = ::mkstemp(path.data());
      if (fd < 0) return fail(pathError("open", path, errno));
      int64_t size = 0;
      // The bytes already taken from the part must be written first; the loop below continues
      // where copyN stopped.
      lang::error werr = writeAll(fd, b, path);
      size += static_cast<int64_t>(b.size());
      char scratch[16384];
      while (!werr) {
        IOResult rr = pr.Read(std::span<char>(scratch, sizeof(scratch)));
        if (rr.n > 0) {
          werr = writeAll(fd, std::string_view(scratch, rr.n), path);
          size += static_cast<int64_t>(rr.n);
        }
        if (rr.err == ErrEOF()) break;
        if (rr.err) werr = rr.err == ErrUnexpectedEOF() ? errNextPartEOF() : rr.err;
      }
      if (::close(fd) != 0 && !werr) werr = pathError("close", path, errno);
      // This file is not in the form yet, so RemoveAll() would miss it and it has to be unlinked
      // here.
      if (werr) {
        ::unlink(path.c_str());
        return fail(werr);
      }
      fh.tmpfile = std::move(path);
      fh.Size = size;
    } else {
      fh.content = std::move(b);
      fh.Size = static_cast<int64_t>(fh.content.size());
      // Files kept in memory use up both budgets, so the memory limit holds for all of them
      // together. Files on disk use up neither.
      maxMemory -= c.n;
      maxValueBytes -= c.n;
    }
    form->File[name].push_back(std::move(fh));
  }
  return form;
}

// ---- writer ---------------------------------------------------------------------------

lang::error MultipartWriter::SetBoundary(std::string_view boundary) {
  // Earlier parts already carry the old boundary, and a reader would not recognise a different one
  // after them.
  if (partWritten_) return lang::NewError("mime: SetBoundary called after write");
  if (boundary.empty() || boundary.size() > 70) return lang::NewError("mime: invalid boundary length");
  const size_t end = boundary.size() - 1;
  for (size_t i = 0; i < boundary.size(); ++i) {
    const char b = boundary[i];
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) continue;
    switch (b) {
      case '\'':
      case '(':
      case ')':
      case '+':
      case '_':
      case ',':
      case '-':
      case '.':
      case '/':
      case ':':
      case '=':
      case '?':
        continue;
      case ' ':
        // A space is accepted except as the last character: "a b" passes, "ab " falls through to
        // the error.
        if (i != end) continue;
        break;
      default:
        break;
    }
    return lang::NewError("mime: invalid boundary character");
  }
  boundary_.assign(boundary);
  return nullptr;
}

lang::error MultipartWriter::CreatePart(const MIMEHeader& header) {
  scratch_.clear();
  // The first boundary opens the body without a line break. Later ones start with "\r\n", which
  // ends the data of the part before and is not counted as part of it.
  scratch_.append(partWritten_ ? "\r\n--" : "--").append(boundary_).append("\r\n");
  std::vector<const std::pair<std::string, std::string>*> lines;
  lines.reserve(header.size());
  for (const auto& kv : header) lines.push_back(&kv);
  // The sort is stable, so lines that share a name keep their order. The pointers refer to header,
  // which must not change until they have been written out.
  std::stable_sort(lines.begin(), lines.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* kv : lines) scratch_.append(kv->first).append(": ").append(kv->second).append("\r\n");
  scratch_.append("\r\n");
  // Set before the write, so the boundary stays fixed even when that write fails.
  partWritten_ = true;
  return w_->Write(scratch_).err;
}

lang::error MultipartWriter::CreateFormField(std::string_view fieldName) {
  MIMEHeader h;
  h.emplace_back("Content-Disposition", "form-data; name=\"" + escapeQuotes(fieldName) + "\"");
  return CreatePart(h);
}

lang::error MultipartWriter::WriteField(std::string_view fieldName, std::string_view value) {
  if (lang::error err = CreateFormField(fieldName)) return err;
  return w_->Write(value).err;
}

lang::error MultipartWriter::Close() {
  scratch_.clear();
  scratch_.append("\r\n--").append(boundary_).append("--\r\n");
  return w_->Write(scratch_).err;
}

// ---- helpers ------------------------------------------------------------------------------

std::string_view mediaParams::get(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

mediaParams parseMediaParams(std::string_view v) {
  mediaParams out;
  size_t semi = v.find(';');
  out.type = lang::ToLowerASCII(trimSpace(v.substr(0, semi)));
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    const size_t eq = v.find('=');
    // Text without a further "=" holds no parameter and ends the parsing; parameters found so far
    // are kept.
    if (eq == std::string_view::npos) break;
    std::string key = lang::ToLowerASCII(trimSpace(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash is dropped and the character behind it taken literally, so an escaped quote
        // does not end the value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      // Steps past the closing quote; the min covers a value whose quote is never closed.
      // Searching for ";" only from here keeps a semicolon inside the quotes as part of the value.
      v.remove_prefix(std::min(v.size(), i + 1));
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value = std::string(trimSpace(v.substr(0, semi)));
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace framework::lib::briskhttp
