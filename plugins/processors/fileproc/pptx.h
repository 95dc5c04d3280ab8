// File: pptx.h
// Readers of a presentation package (PPTX): its slide parts in slide order
// and the image files a slide refers to by relationship identifier.
//
//   auto slides = fileproc::GetSortedSlideFiles(*zip);       // slide1, slide2, slide10
//   auto rels = fileproc::GetSlideRelationships(*zip, (*slides)[0]->Name);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "plugins/processors/fileproc/zip_archive.h"

namespace plugins::processors::fileproc {

// The entries named "ppt/slides/slide<N>.xml", ordered by N as a number;
// none is "no slides found". The pointers live as long as the archive.
lang::Result<std::vector<const ZipArchive::Entry*>> GetSortedSlideFiles(const ZipArchive& zip);

// The relationship part of the slide ("ppt/slides/_rels/slide3.xml.rels"
// for "ppt/slides/slide3.xml") read as XML: each Relationship whose Target
// is an image maps its Id to the Target's last element (a later Id
// replaces an earlier one). No such part gives an empty map; an unreadable
// or malformed one its error.
lang::Result<std::map<std::string, std::string>> GetSlideRelationships(const ZipArchive& zip,
                                                                      std::string_view slideName);

}  // namespace plugins::processors::fileproc
