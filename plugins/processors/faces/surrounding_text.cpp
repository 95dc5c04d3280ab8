// The text that stands around each image: the first chunk of an image
// document, a slide's text for its pictures, or the paragraphs around an
// embedded image in the text-extraction server's HTML.
#include <gumbo.h>
#include <libxml/xmlreader.h>

#include <cstring>

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "plugins/processors/faces/face_extraction.h"
#include "plugins/processors/fileproc/file_names.h"
#include "plugins/processors/fileproc/pptx.h"
#include "plugins/processors/fileproc/tika_client.h"
#include "plugins/processors/fileproc/zip_archive.h"

namespace plugins::processors::faces {

namespace {

namespace util = framework::core::util;

// Marks an image that was unpacked from the file; what follows it in `src` is the key of the
// result.
constexpr std::string_view kEmbeddedPrefix = "embedded:";

// Template nodes keep their children in the same `v.element` member, so both kinds can be walked
// alike. For other node kinds that member must not be read.
bool IsElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// The concatenated text below `node`; iterative, so a hostile nesting depth
// costs no stack.
std::string TextOf(const GumboNode* node) {
  std::string text;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      text += n->v.text.text;
    } else if (IsElement(n)) {
      const GumboVector& kids = n->v.element.children;
      // Pushed last to first, so that the children are popped in document order and the text is
      // not reversed.
      for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
  }
  return text;
}

// The nearest element before (step -1) or after (step +1) `node` among its
// siblings, or null.
const GumboNode* SiblingElement(const GumboNode* node, int step) {
  const GumboNode* parent = node->parent;
  // The parent of the root element is the document node, which has no `v.element`.
  if (!parent || !IsElement(parent)) return nullptr;
  const GumboVector& kids = parent->v.element.children;
  // The index is signed so that stepping back from 0 gives -1 and ends the loop. Text and
  // whitespace nodes in between are stepped over.
  for (int64_t i = static_cast<int64_t>(node->index_within_parent) + step; i >= 0 && i < kids.length; i += step) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (IsElement(k)) return k;
  }
  return nullptr;
}

std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

// Yields exactly one entry, even without chunks. The chunk text goes into After and Before stays
// empty, as there is no position to split it at.
std::map<std::string, SurroundingText> extractSurroundingTextForImage(const core::Document& doc) {
  SurroundingText t;
  if (!doc.Chunks.empty()) t.After = doc.Chunks.front().Text;
  // Keyed as the download names the file.
  return {{fileproc::SafeBaseName(doc.URL), std::move(t)}};
}

// Walks the XML as a stream and gathers the text of elements whose local name is "t", whatever
// their prefix.
lang::Result<std::string> extractTextFromSlide(std::string_view xml) {
  // The options forbid network access and keep parser messages off the error output; failures show
  // in the return codes.
  xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "slide.xml", nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!r) return lang::Fail(lang::NewError("XML syntax error"));
  std::string text;
  bool first = true;
  int rc = 0;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT || View(xmlTextReaderConstLocalName(r)) != "t") continue;
    // The separator is written before the empty-element check, so an empty element still counts as
    // a text: "Ada", an empty one and "Bo" give "Ada  Bo" with two spaces.
    if (!first) text += ' ';
    first = false;
    if (xmlTextReaderIsEmptyElement(r)) continue;
    // The string is allocated by libxml2 and belongs to the caller, hence the xmlFree after the
    // copy.
    if (xmlChar* s = xmlTextReaderReadString(r)) {
      text += View(s);
      xmlFree(s);
    }
  }
  xmlFreeTextReader(r);
  // The loop ends with 0 at the end of the document and with a negative value on malformed XML. In
  // the second case the text gathered so far is dropped.
  if (rc != 0) return lang::Fail(lang::NewError("XML syntax error"));
  return text;
}

// Goes through the slides in order and gives each picture the text of its slide. Only a file that
// cannot be opened as an archive is an error; an unlisted or unreadable slide just contributes
// nothing.
lang::Result<std::map<std::string, SurroundingText>> extractSurroundingTextForPptx(const std::string& localPath) {
  auto zip = fileproc::ZipArchive::Open(localPath);
  if (!zip) return lang::Fail(lang::Errorf("failed to open pptx file: %w", zip.error()));
  std::map<std::string, SurroundingText> out;
  auto slides = fileproc::GetSortedSlideFiles(*zip);
  if (!slides) return out;
  for (const fileproc::ZipArchive::Entry* slide : *slides) {
    auto rels = fileproc::GetSlideRelationships(*zip, slide->Name);
    if (!rels) continue;
    lang::Result<std::string> text = zip->Read(*slide, fileproc::kMaxXMLEntryBytes);
    if (text) text = extractTextFromSlide(*text);
    // The pictures of an unreadable slide are not entered, so a later slide showing the same
    // picture can still supply its text.
    if (!text) continue;
    for (const auto& [id, image] : *rels) {
      // The first slide wins: a picture on slides 1 and 2 keeps the text of slide 1. In the HTML
      // variant a later image replaces an earlier one.
      if (!out.contains(image)) out[image] = SurroundingText{"", *text};
    }
  }
  return out;
}

// Walks the parsed tree in document order and, for each embedded image, joins the texts of its
// siblings on either side. A side left empty is filled from the element next to the parent.
lang::Result<std::map<std::string, SurroundingText>> surroundingTextOfHTML(std::string_view html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!doc) return lang::Fail(lang::NewError("failed to parse HTML: parser gave no document"));
  std::map<std::string, SurroundingText> out;
  std::vector<const GumboNode*> stack{doc->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!IsElement(n)) continue;
    const GumboElement& e = n->v.element;
    // The children are pushed before the checks below, so a skipped element does not hide the
    // images inside it.
    for (unsigned i = e.children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
    if (e.tag != GUMBO_TAG_IMG) continue;
    const GumboAttribute* src = gumbo_get_attribute(&e.attributes, "src");
    if (!src || !std::string_view(src->value).starts_with(kEmbeddedPrefix)) continue;
    const GumboNode* parent = n->parent;
    if (!parent || !IsElement(parent)) continue;
    const GumboVector& siblings = parent->v.element.children;
    std::string before, after;
    bool seen = false;
    // Nodes are compared by address, so of two equal images in one paragraph each finds its own
    // place.
    for (unsigned i = 0; i < siblings.length; ++i) {
      const auto* s = static_cast<const GumboNode*>(siblings.data[i]);
      if (s == n) {
        seen = true;
        continue;
      }
      (seen ? after : before) += TextOf(s);
    }
    if (!seen) continue;
    // Trimmed before the tests for emptiness, so that mere line breaks around an image count as no
    // text.
    SurroundingText t{util::TrimSpaces(before), util::TrimSpaces(after)};
    // Each side falls back on its own. For "<p>A</p><div><img></div><p>B</p>" the image has no
    // siblings, so Before becomes "A" and After "B", taken from the neighbours of the div.
    if (t.Before.empty()) {
      if (const GumboNode* prev = SiblingElement(parent, -1)) t.Before = util::TrimSpaces(TextOf(prev));
    }
    if (t.After.empty()) {
      if (const GumboNode* next = SiblingElement(parent, +1)) t.After = util::TrimSpaces(TextOf(next));
    }
    // The key is copied into the map, because `src->value` belongs to the tree that is destroyed
    // after the loop.
    out[std::string(std::string_view(src->value).substr(kEmbeddedPrefix.size()))] = std::move(t);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

// Chooses the source by file type. The context, endpoint and timeout matter only for the last
// case; images and presentations are handled without the server.
lang::Result<std::map<std::string, SurroundingText>> extractSurroundingText(const lang::Context& ctx,
                                                                            std::string_view endpoint,
                                                                            int timeoutSeconds,
                                                                            const std::string& localPath,
                                                                            const core::Document& doc,
                                                                            std::string_view fileType) {
  if (fileType == "image") return extractSurroundingTextForImage(doc);
  if (fileType == "pptx") return extractSurroundingTextForPptx(localPath);
  auto html = fileproc::TikaGetTextHtml(ctx, endpoint, timeoutSeconds, localPath);
  if (!html) return lang::Fail(lang::Errorf("failed to get HTML from Tika: %w", html.error()));
  return surroundingTextOfHTML(*html);
}

}  // namespace plugins::processors::faces
