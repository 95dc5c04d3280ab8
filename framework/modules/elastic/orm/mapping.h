// File: mapping.h
// Index mappings from the `elastic_mapping` tags of a record's fields. The
// tags use a relaxed JSON form ("size:{type:long}", "icon:{enabled:false}");
// parseAnnotation joins them into one "properties" object, a struct-typed
// field's own tag receiving its fields' properties, and quoteJson quotes the
// bare words so the text parses as JSON.
//
//   std::string text = MappingText(lang::RecordOf<Document>());
//   // {"properties":{"id":{"type":"keyword"},"size":{"type":"long"}, ...}}
//   quoteJson("size:{type:long}");   // "size":{"type":"long"}
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/util/record_tags.h"

namespace framework::modules::elastic::orm {

namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

// The annotations of the record's `elastic_mapping` tags, in field order.
std::vector<util::Annotation> getIndexMapping(const lang::RecordInfo& record);

// " properties:{ " + the tags joined by "," + " }". The tag of an annotation
// with nested annotations gets ", <their rendering>  }" in place of every "}";
// blank tags are left out.
std::string parseAnnotation(const std::vector<util::Annotation>& annotations);

// Bare words (a Unicode letter or "_" followed by anything up to ":", ",",
// "}", "]" or white space) in double quotes; runs of white space as one
// blank; trimmed.
std::string quoteJson(std::string_view text);

// "{ " + quoteJson(parseAnnotation(annotations)) + " }": the JSON mapping.
std::string MappingText(const std::vector<util::Annotation>& annotations);
std::string MappingText(const lang::RecordInfo& record);

}  // namespace framework::modules::elastic::orm
