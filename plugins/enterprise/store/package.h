// File: package.h
// The file side of the client-extension store: the clean package name,
// asset and download URLs, the package path kept inside the package
// folder, and packing an extension folder into a zip file.
//
//   cleanupName(" My Tool-X ");                                   // "my-tool_x"
//   buildAssetURL("http://h", "acme", "My Tool-X", "icon.png");   // "http://h/extensions/acme/My Tool-X/assets/icon.png"
//
// Plain functions without shared state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace plugins::enterprise::store {

namespace lang = framework::core::lang;

// Trimmed, lower case, each "-" replaced by "_", then each space by "-".
std::string cleanupName(std::string_view name);

// Whether the text is an absolute http(s) address.
bool IsAbsoluteURL(std::string_view url);

// "<base>/extensions/<developer>/assets/<value>" (extension empty) or
// "<base>/extensions/<developer>/<extension>/assets/<value>"; an empty value
// stays empty and an absolute address stays unchanged.
std::string buildAssetURL(std::string_view base, std::string_view developer, std::string_view extension,
                          std::string_view value);

// The base joined with the elements as URL path elements (one "/" between
// each; an element's own leading and trailing "/" are dropped).
std::string JoinURLPath(std::string_view base, std::initializer_list<std::string_view> elements);

// The download base: an absolute `packageBase` as it is, a relative one
// joined onto `assetBase`, an empty one the asset base itself.
std::string PackageBase(std::string_view assetBase, std::string_view packageBase);

// Whether `path`, with symbolic links resolved, lies inside `root`.
bool ResolvesInside(const std::string& root, const std::string& path);

// `root`/`developer`/`id`/`fileName` after checking, with symbolic links
// resolved, that it stays inside `root` (which is made when missing).
// Makes the package's folder (0755). The error names the escaping path.
lang::Result<std::string> PackageFilePath(const std::string& root, const std::string& developer, const std::string& id,
                                          const std::string& fileName);

// Packs every regular file below `source` (lexical order, entries named by
// their relative path with "/", Deflate) into a new zip at `zipPath`,
// replacing one that exists. Links and special files are left out. The
// first error ends the walk.
lang::error zipFolder(const std::string& source, const std::string& zipPath);

}  // namespace plugins::enterprise::store
