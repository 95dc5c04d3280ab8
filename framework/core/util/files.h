// File: files.h
// Whole-file reading and writing, path joining and resolution, and moving a
// file into place in one step. These functions hold no state and may run on
// any thread. Operating-system failures come back as errors whose text is
// "<op> <path>: <reason>" ("open /etc/x: no such file or directory").
// Functions documented as "raising" a failure throw lang::Panic carrying the
// error; they are meant for start-up code or for callers that catch.
//
//   auto text = util::FileGetContent(util::JoinPath(dir, "ruvo.yml"));
//   if (!text) return text.error();
//   if (!util::IsFileWithinFolder(requested, config_dir)) return Forbidden();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::core::util {

namespace lang = framework::core::lang;
namespace bytepool = framework::lib::bytepool;

// The error of a failed system call on a path: "<op> <path>: <reason>", the
// reason being the system's text for `errnum` starting in lower case. It
// answers lang::Is for ErrNotExist() when `errnum` is ENOENT or ENOTDIR, and
// for ErrPermission() when it is EACCES or EPERM.
lang::error PathError(std::string_view op, std::string_view path, int errnum);
// "file does not exist" and "permission denied" (Go's fs.ErrNotExist and
// fs.ErrPermission), compared by identity or through lang::Is.
const lang::error& ErrNotExist();
const lang::error& ErrPermission();
// The system's text for `errnum`, starting in lower case ("permission denied").
std::string ErrnoReason(int errnum);

// Writes all of `data` to the open descriptor `fd`, retrying short and
// interrupted writes; `path` names the file in the error.
bytepool::IOResult WriteFully(int fd, const std::string& path, std::string_view data);

// The parts joined with exactly one "/" at each seam: a/ + /b and a + b both
// give a/b; empty leading parts are skipped ("" + b gives b). A single part
// is returned unchanged.
std::string JoinPath(std::initializer_list<std::string_view> parts);
template <class... S>
std::string JoinPath(const S&... parts) {
  return JoinPath({std::string_view(parts)...});
}

// True when the path (file or directory) can be inspected; false for a
// missing path and for any other failure.
bool FileExists(const std::string& path);
// True when the path can be inspected and is not a directory.
bool IsFile(const std::string& path);

// The whole content; the error "file does not exist" when the path is not a
// regular file (missing or a directory); a read error as it comes.
lang::Result<std::string> FileGetContent(const std::string& path);
// The lines of a text file without their endings ("\r\n" and "\n"). A line
// may be up to 10485760 bytes long; reading stops quietly at the first longer
// line or at a read error. A file that cannot be opened raises the open error.
std::vector<std::string> FileGetLines(const std::string& path);

// Creates or truncates the file (mode 0666 before the umask) and writes the
// data; the count written and the error.
bytepool::IOResult FilePutContent(const std::string& path, std::string_view text);
bytepool::IOResult FilePutContentWithByte(const std::string& path, std::string_view data);
// Appends, creating the file when missing (mode 0666 before the umask). A file
// that cannot be opened raises the open error; returns the count and the
// write error.
bytepool::IOResult FileAppendContentWithByte(const std::string& path, std::string_view data);

// Creates or truncates `dst` and copies every byte of `src` into it. A source
// that cannot be opened or a destination that cannot be created is logged at
// error level and returned.
// Gives the bytes copied with the error that stopped the copy.
bytepool::IOResult CopyFile(const std::string& src, const std::string& dst);

// Replaces the file at `path` with `data` so that no reader ever sees it
// half-written: the bytes go to a new temporary file beside it (mode 0600,
// a unique name, so writers of one path never share it), are synced, and
// the file is renamed into place. On failure the temporary file is removed
// and the old file stays.
lang::error WriteFileAtomic(const std::string& path, std::string_view data);

// Removes a file or an empty directory.
lang::error FileDelete(const std::string& path);
// Renames or moves ("rename <old> <new>: <reason>" on failure).
lang::error Rename(const std::string& oldpath, const std::string& newpath);
// Moves `src` onto `dst` in one file-system operation, replacing an existing
// destination (rename(2): readers see the old or the new file, never a mix).
lang::error AtomicFileRename(const std::string& src, const std::string& dst);

// True when `file` is the folder itself or lies below it. Both paths are made
// absolute and clean, and symbolic links in them are resolved first, so a
// link inside the folder that points outside it does not count as within.
// A sibling whose name merely begins with the folder's name ("queue2" against
// "queue") is not within. Failing to make a path absolute raises the error.
bool IsFileWithinFolder(const std::string& file, const std::string& folder);

// The absolute path of an existing file: an absolute path as given; a
// relative one against the working directory, then against the directory of
// the running executable. When none exists: with `tolerate` the path as
// given, else raises "failed to absolutize path '%s', tried %v, but they do
// not exist".
std::string TryGetFileAbsPath(const std::string& path, bool tolerate);

// The path with a leading and a trailing "/" added where missing; "" gives "/".
std::string NormalizeFolderPath(std::string_view path);

}  // namespace framework::core::util
