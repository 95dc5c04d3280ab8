// File: test_table.h
// The test bundle: a folder the table generator fills at build time (an
// index page, a few small files, "/docs" with its own index page, and an
// 8 MB pseudo-random "/assets/vendor-test.js"), and the embedded table it
// makes of it. Test-only: packages and probes take it as a dependency.
#pragma once

#include <string>

#include "framework/core/vfs/vfile.h"

namespace framework::core::vfs::testing {

// The folder on disk the table was made of.
std::string TestTableFolder();

}  // namespace framework::core::vfs::testing

namespace framework::core::vfs {

// The table of the test bundle.
const FileTable& TestTable();

}  // namespace framework::core::vfs
