/*
 * Builds the names, URLs and folders of extension packages and writes the zip files. The URL
 * helpers work on text alone, while PackageFilePath and ResolvesInside resolve links and ".." on
 * disk before comparing paths. A rebuild first gets a checked path from PackageFilePath, which
 * also creates the folder, and then hands it to zipFolder. Failures come back as errors or false,
 * and zipFolder discards its unfinished archive when it returns early.
 */
#include "plugins/enterprise/store/package.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"

namespace plugins::enterprise::store {

namespace fs = std::filesystem;

std::string cleanupName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out = lang::ToLowerASCII(name);
  // Dashes go first: in the other order, the dashes made from spaces would turn into underscores
  // too. " My Cool-Ext " gives "my-cool_ext".
  std::replace(out.begin(), out.end(), '-', '_');
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

bool IsAbsoluteURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string buildAssetURL(std::string_view base, std::string_view developer, std::string_view extension,
                          std::string_view value) {
  // An empty value stays empty, so a missing icon doesn't become a link to the assets folder.
  if (value.empty() || IsAbsoluteURL(value)) return std::string(value);
  if (extension.empty()) return lang::Sprintf("%s/extensions/%s/assets/%s", base, developer, value);
  return lang::Sprintf("%s/extensions/%s/%s/assets/%s", base, developer, extension, value);
}

std::string JoinURLPath(std::string_view base, std::initializer_list<std::string_view> elements) {
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  for (std::string_view e : elements) {
    while (e.starts_with('/')) e.remove_prefix(1);
    while (e.ends_with('/')) e.remove_suffix(1);
    if (e.empty()) continue;
    out += '/';
    out += e;
  }
  return out;
}

std::string PackageBase(std::string_view assetBase, std::string_view packageBase) {
  if (IsAbsoluteURL(packageBase)) return std::string(packageBase);
  if (packageBase.empty()) return std::string(assetBase);
  // A relative package base such as "pkgs" goes below the asset base.
  return JoinURLPath(assetBase, {packageBase});
}

namespace {

// Compares whole path elements, so "/data/pkg-old" is not inside "/data/pkg", though it is by
// plain text prefix. Empty elements, such as a trailing slash leaves in the root, are skipped.
bool Inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

// weakly_canonical also accepts a path whose end doesn't exist yet. The root itself does not count
// as inside.
bool ResolvesInside(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return !ec && Inside(base, resolved) && resolved != base;
}

lang::Result<std::string> PackageFilePath(const std::string& root, const std::string& developer, const std::string& id,
                                          const std::string& fileName) {
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return lang::Fail(lang::Errorf("invalid package path %s: %v", root, ec.message()));
  const fs::path folder = fs::weakly_canonical(base / developer / id, ec);
  const fs::path file = fs::weakly_canonical(folder / fileName, ec);
  // An absolute `developer` or `id` would replace the base in the join, and ".." or a link could
  // lead out of it, so the resolved paths are compared. The parent check also refuses a file name
  // with a folder in it, such as "x/a.zip".
  if (ec || !Inside(base, folder) || !Inside(base, file) || file == base || file.parent_path() != folder) {
    return lang::Fail(lang::Errorf("package path %s is outside %s", (fs::path(root) / developer / id / fileName).string(),
                                   root));
  }
  // Created only after the check, so a refused path leaves no new folder below the root.
  fs::create_directories(folder, ec);
  if (ec) return lang::Fail(lang::Errorf("failed to create %s: %v", folder.string(), ec.message()));
  fs::permissions(folder, fs::perms(0755), ec);
  return file.string();
}

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

lang::error ZipError(zip_t* z, std::string_view what) {
  return lang::Errorf("%s: %s", what, zip_strerror(z));
}

}  // namespace

lang::error zipFolder(const std::string& source, const std::string& zipPath) {
  std::error_code ec;
  std::vector<fs::path> files;
  // recursive_directory_iterator does not follow links to folders by default.
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    // Skipped so that a link doesn't bring a file from elsewhere into the archive.
    if (it->is_symlink(ec)) continue;
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return lang::Errorf("failed to walk %s: %v", source, ec.message());
  // Lexical order of the relative paths with "/" between elements.
  std::vector<std::pair<std::string, fs::path>> entries;
  for (const fs::path& f : files) entries.emplace_back(fs::relative(f, source).generic_string(), f);
  std::sort(entries.begin(), entries.end());

  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    lang::error err = lang::Errorf("failed to create %s: %s", zipPath, zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  for (const auto& [name, path] : entries) {
    // libzip reads the content when zip_close writes the archive, so the files must stay in place
    // until then. 0 and -1 take the whole file.
    zip_source_t* src = zip_source_file(z.get(), path.c_str(), 0, -1);
    if (src == nullptr) return ZipError(z.get(), "failed to open " + path.string());
    zip_int64_t index = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds, so here it is still ours to
      // free.
      zip_source_free(src);
      return ZipError(z.get(), "failed to add " + name);
    }
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return ZipError(z.get(), "failed to compress " + name);
    }
  }
  // zip_close writes the archive; on failure the handle stays ours to discard.
  if (zip_close(z.get()) != 0) return ZipError(z.get(), "failed to write " + zipPath);
  (void)z.release();
  return nullptr;
}

}  // namespace plugins::enterprise::store
