/*
 * Turns a queue's read and write positions into short text and back, and stores that text on disk.
 * Writing goes through a temporary file that takes the final name only after its content is
 * flushed and closed, so a reader opening that name meets the old content or the new. Reading
 * collects the bytes first and then parses them number by number, stopping at the first mismatch.
 */
#include "framework/modules/queue/disk_queue/metadata.h"

#include <fcntl.h>

#include <charconv>
#include <random>

#include "framework/core/lang/format.h"
#include "framework/core/util/files.h"
#include "framework/modules/queue/disk_queue/segment_file.h"

namespace framework::modules::queue::disk_queue::internal {

namespace util = framework::core::util;

namespace {

// One decimal integer (optional sign) followed by `sep`; advances `text`.
lang::error ScanNumber(std::string_view& text, char sep, int64_t& out) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Also refuses a number too large for int64_t, and leading blanks, which from_chars does not
  // skip.
  if (ec != std::errc() || end == text.data()) return lang::NewError("expected integer");
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  // The separator is required even after the last number: "3\n2,40\n4,17" without its final line
  // feed fails here.
  if (text.empty()) return lang::NewError("unexpected EOF");
  if (text.front() != sep) return lang::NewError("input does not match format");
  text.remove_prefix(1);
  // Assigned only once the separator has matched, so a failed scan leaves the caller's value
  // alone.
  out = v;
  return nullptr;
}

int64_t RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  // Dropping one bit keeps the value within int64_t's non-negative range, so the file name never
  // contains a minus sign.
  return static_cast<int64_t>(gen() >> 1);
}

}  // namespace

std::string FormatMetadata(const Metadata& m) {
  return lang::Sprintf("%d\n%d,%d\n%d,%d\n", m.depth, m.readSegmentFileNum, m.readPos, m.writeSegmentNum, m.writePos);
}

lang::error ParseMetadata(std::string_view text, Metadata& m) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
  int64_t depth = 0;
  if (lang::error err = ScanNumber(text, '\n', depth)) return err;
  if (lang::error err = ScanNumber(text, ',', m.readSegmentFileNum)) return err;
  if (lang::error err = ScanNumber(text, '\n', m.readPos)) return err;
  if (lang::error err = ScanNumber(text, ',', m.writeSegmentNum)) return err;
  if (lang::error err = ScanNumber(text, '\n', m.writePos)) return err;
  m.depth = depth;
  // Text after the fifth number's line feed is ignored.
  return nullptr;
}

lang::error WriteMetadataFile(const std::string& path, const Metadata& m) {
  const std::string tmp = lang::Sprintf("%s.%d.tmp", path, RandomSuffix());
  auto f = SegmentFile::Open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!f) return f.error();
  const std::string text = FormatMetadata(m);
  const std::string_view parts[] = {text};
  if (lang::error err = f->WriteAll(parts).err) return err;  // the temporary file stays behind
  // Must come before the rename: after a crash the final name could otherwise refer to a file
  // whose data never reached the device.
  if (lang::error err = f->Sync()) return err;
  if (lang::error err = f->Close()) return err;
  return util::AtomicFileRename(tmp, path);
}

lang::error ReadMetadataFile(const std::string& path, Metadata& m) {
  auto f = SegmentFile::Open(path, O_RDONLY);
  if (!f) return f.error();
  std::string text;
  char buf[256];
  // The file is a few dozen bytes; more than a page is not metadata.
  while (text.size() < 4096) {
    // The size is tested before each read, so the text can end slightly above the limit: 4095
    // bytes plus a full buffer of 256 gives 4351.
    auto n = f->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return ParseMetadata(text, m);
}

}  // namespace framework::modules::queue::disk_queue::internal
