// File: library.h
// The function library for templates: texts, lists, maps, numbers, dates,
// encodings and defaults. Add it with Template::Funcs(Library()).
//
//   texts    upper lower title trim trimPrefix trimSuffix replace contains
//            hasPrefix hasSuffix repeat substr trunc quote squote indent nindent
//   lists    list first last rest initial append join split splitList uniq has
//   maps     dict get set hasKey keys values pick omit
//   numbers  add add1 sub mul div mod max min floor ceil round
//   dates    now date dateInZone
//   codings  b64enc b64dec toJson toPrettyJson fromJson
//   defaults default empty coalesce ternary
//
// The text functions take the text last, so they read well in pipelines
// ({{.name | trimPrefix "Mr. " | upper}}). Integer arithmetic works on int64
// after converting each operand (numbers, numeric texts; anything else counts
// as 0); floor, ceil and round on float64. keys and values list the entries
// in key order. date and dateInZone take a time or Unix seconds (anything
// else means now) and a Go layout ("2006-01-02"); an unknown zone is UTC.
// Nothing here reads the environment, files or the network.
#pragma once

#include "framework/lib/texttemplate/template.h"

namespace framework::lib::texttemplate {

// The library, built once; any thread may read it.
const FuncMap& Library();

}  // namespace framework::lib::texttemplate
