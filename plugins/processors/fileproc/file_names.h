// File: file_names.h
// Small classifiers and rewriters of file names the file processors share:
// the content class of a URL by its extension, whether a name is an image,
// the backslash escaping of the image markers, and the reduction of names
// taken from outside (URLs, attachment names, archive entries) to a safe
// base name.
//
//   fileproc::ContentTypeFromURL("https://h/a/Report.PDF");  // "pdf"
//   fileproc::SafeBaseName("../../etc/passwd");               // "passwd"
//   fileproc::AttachmentFileName("", "att-1");                 // "att-1"
#pragma once

#include <string>
#include <string_view>

namespace plugins::processors::fileproc {

// The lower-cased extension of the last element of `path` ("/" and "\"
// separate elements), with its dot; "" when it has none.
std::string LowerExtension(std::string_view path);

// The last element of a path or URL ('/' and '\' both separate), trailing
// separators ignored.
std::string_view LastElement(std::string_view path);

// "markdown", "pdf", "image", "docx", "pptx", "xlsx" by the extension, or "".
std::string ContentTypeFromURL(std::string_view url);

// Whether the extension (any case) is one of the image class.
bool IsImage(std::string_view fileName);

// `text` with a backslash put before every backslash and before every
// character of `chars`.
std::string Escape(std::string_view text, std::string_view chars);

// The last element of `name` ("/" and "\" separate elements, trailing ones
// ignored), with NUL bytes removed; "", "." and ".." become "file". The
// result never leaves the directory it is joined to.
std::string SafeBaseName(std::string_view name);

// The local file name of an uploaded attachment: the last element of its
// `name`, or its `id` when that element is empty or ".", made safe by
// SafeBaseName.
std::string AttachmentFileName(std::string_view name, std::string_view id);

}  // namespace plugins::processors::fileproc
