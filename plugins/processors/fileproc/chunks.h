// File: chunks.h
// The cutting of a document's page texts into chunks of a fixed number of
// Unicode code points that remember the pages they cover.
#pragma once

#include <string>
#include <vector>

#include "core/document.h"

namespace plugins::processors::fileproc {

// The pages (numbered from 1) run together without separators and cut into
// chunks of `size` code points, the last one possibly shorter. A chunk's
// range is the page its first code point came from and the page of its
// last (the number of pages for the last chunk). A byte that is not valid
// UTF-8 counts as one code point and is written as U+FFFD. Empty pages add
// nothing; a size below 1 gives no chunks.
std::vector<core::DocumentChunk> SplitPagesToChunks(const std::vector<std::string>& pages, int64_t size);

}  // namespace plugins::processors::fileproc
