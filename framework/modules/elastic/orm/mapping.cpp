/*
 * Builds mapping JSON by editing text in two passes: the tags are first joined, recursing into
 * nested fields, and the bare words of the result are then quoted. No JSON tree is built on the
 * way, so a malformed tag shows up only when a caller parses the text.
 */
#include "framework/modules/elastic/orm/mapping.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/utf8.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/strings.h"

namespace framework::modules::elastic::orm {

std::vector<util::Annotation> getIndexMapping(const lang::RecordInfo& record) {
  return util::GetTagsByTagName(record, "elastic_mapping");
}

std::string parseAnnotation(const std::vector<util::Annotation>& annotations) {
  std::string joined;
  bool first = true;
  for (const util::Annotation& a : annotations) {
    std::string tag = a.Tag;
    if (!a.Annotations.empty()) {
      // The nested fields enter only where the tag has a "}", so a struct field with an empty tag
      // is skipped below together with its fields.
      tag = util::ReplaceByte(tag, "}", lang::Sprintf(", %s  }", parseAnnotation(a.Annotations)));
    }
    if (util::TrimSpaces(tag).empty()) continue;
    // The flag drops only once a tag is written, so skipped blanks leave no stray comma.
    if (!first) joined += ",";
    joined += tag;
    first = false;
  }
  return lang::Sprintf(" properties:{ %s }", joined);
}

std::string quoteJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool inWord = false;
  bool lastSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    const char32_t r = lang::DecodeRune(text.substr(i), width);
    const std::string_view raw = text.substr(i, width);
    i += width;
    const bool space = lang::IsSpace(r);
    if (space || r == ':' || r == ',' || r == '}' || r == ']') {
      if (inWord) {
        out += '"';
        inWord = false;
      }
      if (space) {
        if (!lastSpace) out += ' ';
        lastSpace = true;
        continue;
      }
    } else if (!inWord && (r == '_' || lang::IsLetter(r))) {
      // A digit does not open a word, so 256 stays a number, while false becomes the string
      // "false".
      out += '"';
      inWord = true;
    }
    out += raw;
    lastSpace = false;
  }
  return util::TrimSpaces(out);
}

std::string MappingText(const std::vector<util::Annotation>& annotations) {
  return lang::Sprintf("{ %s }", quoteJson(parseAnnotation(annotations)));
}

std::string MappingText(const lang::RecordInfo& record) { return MappingText(getIndexMapping(record)); }

}  // namespace framework::modules::elastic::orm
