/*
 * Builds small file tables in memory for tests. The adders collect entries with their encoded
 * texts, and table() joins the texts into one string and hands rows that point into it to
 * BuildTable.
 */
#include "framework/core/vfs/testing/test_table.h"

#include "framework/core/vfs/table_text.h"

namespace framework::core::vfs::testing {

std::string TestTableFolder() { return RUVO_VFS_TEST_FOLDER; }

MemoryTable& MemoryTable::File(std::string path, std::string content) {
  std::string text = EncodeTableText(content, 3);
  // The text is made first, as content is moved away here.
  return WithText(std::move(path), std::move(content), std::move(text));
}

MemoryTable& MemoryTable::Folder(std::string path) {
  entries_.push_back({std::move(path), true, 0, {}});
  return *this;
}

// The size comes from the content, which is then dropped; nothing checks that the text decodes to
// it.
MemoryTable& MemoryTable::WithText(std::string path, std::string content, std::string text) {
  entries_.push_back({std::move(path), false, static_cast<int64_t>(content.size()), std::move(text)});
  return *this;
}

const FileTable& MemoryTable::table() {
  if (table_) return *table_;
  std::vector<internal::TableRow> rows;
  for (const entry& e : entries_) {
    // The offset is the length of the texts so far: texts of 50 and 30 bytes get the places 0 and
    // 50.
    rows.push_back({e.path.c_str(), e.size, e.folder ? 0 : modifyTime_, e.folder, texts_.size(), e.text.size()});
    texts_ += e.text;
  }
  // Taken after the loop, since appending can move the buffer.
  table_ = internal::BuildTable(rows, texts_.c_str());
  return *table_;
}

}  // namespace framework::core::vfs::testing
