// File: test_table.h
// The test bundle: a folder the table generator fills at build time (an
// index page, a few small files, "/docs" with its own index page, and an
// 8 MB pseudo-random "/assets/vendor-test.js"), and the embedded table it
// makes of it. Test-only: packages and probes take it as a dependency.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/vfs/vfile.h"

namespace framework::core::vfs::testing {

// The folder on disk the table was made of.
std::string TestTableFolder();

// A table made in memory, in the generator's form, for tests that need a
// bundle of their own. Entries are added first; table() builds the table
// once and the adders must not be called afterwards.
//
//   testing::MemoryTable t;
//   t.File("/a.txt", "abc").Folder("/dir");
//   fs.Table = &t.table();
class MemoryTable {
 public:
  explicit MemoryTable(int64_t modifyTime = 1700000000) : modifyTime_(modifyTime) {}
  MemoryTable(const MemoryTable&) = delete;
  MemoryTable& operator=(const MemoryTable&) = delete;

  MemoryTable& File(std::string path, std::string content);
  MemoryTable& Folder(std::string path);
  // A file entry of the content's size whose text is given as it is (to
  // make corrupt entries).
  MemoryTable& WithText(std::string path, std::string content, std::string text);

  const FileTable& table();

 private:
  struct entry {
    std::string path;
    bool folder;
    int64_t size;
    std::string text;
  };
  int64_t modifyTime_;
  std::vector<entry> entries_;
  std::string texts_;
  std::unique_ptr<FileTable> table_;
};

}  // namespace framework::core::vfs::testing

namespace framework::core::vfs {

// The table of the test bundle.
const FileTable& TestTable();

}  // namespace framework::core::vfs
