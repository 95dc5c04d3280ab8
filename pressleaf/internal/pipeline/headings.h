// File: headings.h
// Heading ids shared by the document converter and the report fragment:
// the plain text of a heading, the id made from it, the "{#id}" attribute
// written after a heading's text, and putting ids on rendered headings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace pressleaf::pipeline {

// The text and code pieces of a node, in order; line breaks as blanks.
std::string HeadingText(cmark_node* heading);

// Letters and digits in lower case, blanks as "-", other punctuation
// dropped; repeats get "-1", "-2", ...
std::string HeadingID(std::string_view text, std::map<std::string, int>& used);

// When the heading's text ends with "{#id}", removes it (with the blanks
// before it) from the tree and returns the id; otherwise "".
std::string TakeHeadingAttributeID(cmark_node* heading);

// Puts the ids on the rendered headings, in order; an empty id leaves its
// heading without one. Raw HTML is never passed
// through, so every "<hN>" of the output is a heading of the tree.
std::string AddHeadingIDs(std::string_view html, const std::vector<std::string>& ids);

}  // namespace pressleaf::pipeline
