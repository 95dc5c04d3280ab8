/*
 * Finds the slides of a presentation archive and the images each one refers to.
 * GetSortedSlideFiles picks the slide entries by name and orders them by number;
 * GetSlideRelationships takes a slide's name, reads its relationships entry and maps relationship
 * IDs to image file names. Both only look into the ZipArchive the caller passes.
 */
#include "plugins/processors/fileproc/pptx.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "framework/core/lang/format.h"
#include "plugins/processors/fileproc/file_names.h"

namespace plugins::processors::fileproc {

namespace {

// The slide number of "ppt/slides/slide<digits>.xml", or -1.
int64_t SlideNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return -1;
  // The prefix ends in a letter and the suffix starts with a dot, so they cannot overlap and the
  // length cannot fall below zero.
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty()) return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    // Absurdly long numbers sort last, among themselves by name order.
    n = n > (std::numeric_limits<int64_t>::max() - 9) / 10 ? std::numeric_limits<int64_t>::max() : n * 10 + (c - '0');
  }
  return n;
}

// libxml2 returns an allocated copy, which must be released with xmlFree. A missing attribute
// gives an empty string.
std::string Attribute(xmlTextReaderPtr r, const char* name) {
  xmlChar* v = xmlTextReaderGetAttribute(r, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string LastSlashElement(std::string_view target) {
  const size_t slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

}  // namespace

// The pointers refer to entries held by `zip`, so the archive must outlive the result.
lang::Result<std::vector<const ZipArchive::Entry*>> GetSortedSlideFiles(const ZipArchive& zip) {
  std::vector<std::pair<int64_t, const ZipArchive::Entry*>> found;
  for (const ZipArchive::Entry& e : zip.Entries()) {
    const int64_t n = SlideNumber(e.Name);
    if (n >= 0) found.emplace_back(n, &e);
  }
  if (found.empty()) return lang::Fail(lang::NewError("no slides found"));
  // Sorting by number puts slide2 before slide10, which name order would not. Equal numbers, such
  // as slide1 and slide01, keep their archive order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ZipArchive::Entry*> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

lang::Result<std::map<std::string, std::string>> GetSlideRelationships(const ZipArchive& zip,
                                                                      std::string_view slideName) {
  const size_t slash = slideName.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : slideName.substr(0, slash));
  const std::string file(slash == std::string_view::npos ? slideName : slideName.substr(slash + 1));
  // "ppt/slides/slide1.xml" leads to "ppt/slides/_rels/slide1.xml.rels".
  const std::string relsName = (dir.empty() ? std::string() : dir + "/") + "_rels/" + file + ".rels";
  std::map<std::string, std::string> out;
  const ZipArchive::Entry* entry = zip.Find(relsName);
  // A slide without a relationships entry simply has no images, so the map is empty and no error
  // is raised.
  if (!entry) return out;
  auto xml = zip.Read(*entry, kMaxXMLEntryBytes);
  if (!xml) return lang::Fail(xml.error());
  xmlTextReaderPtr r = xmlReaderForMemory(xml->data(), static_cast<int>(xml->size()), relsName.c_str(), nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!r) return lang::Fail(lang::Errorf("XML syntax error in %s", relsName));
  int rc = 0;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    // Depth 1 admits only direct children of the root element.
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(r) != 1) continue;
    const xmlChar* local = xmlTextReaderConstLocalName(r);
    if (!local || std::string_view(reinterpret_cast<const char*>(local)) != "Relationship") continue;
    const std::string id = Attribute(r, "Id");
    const std::string target = Attribute(r, "Target");
    // Targets may be relative paths such as "../media/image1.png", of which "image1.png" is kept.
    // If an ID is repeated, the last image wins.
    if (IsImage(target)) out[id] = LastSlashElement(target);
  }
  xmlFreeTextReader(r);
  // The reader returns 0 at the end of the document and a negative value on a parse error, so
  // pairs gathered before the error are dropped.
  if (rc != 0) return lang::Fail(lang::Errorf("XML syntax error in %s", relsName));
  return out;
}

}  // namespace plugins::processors::fileproc
