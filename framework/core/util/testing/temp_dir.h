// File: temp_dir.h
// Helpers for tests that work on real files: a temporary directory removed
// with everything in it when the test ends, and whole-file reads and writes.
// Test-only: packages take this library through TEST_DEPS.
//
//   testing::TempDir dir("ruvo_rotate");   // /tmp/ruvo_rotate_XXXXXX
//   testing::WriteFile(dir.Path("a.log"), "line\n");
//   EXPECT_EQ(testing::ReadFile(dir.Path("a.log")), "line\n");
#pragma once

#include <string>
#include <string_view>

namespace framework::core::util::testing {

// A fresh directory under /tmp named "<prefix>_XXXXXX", removed
// recursively on destruction. An empty path() means it could not be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ruvo_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file at path with content (binary); the directory must exist.
void WriteFile(const std::string& path, std::string_view content);

}  // namespace framework::core::util::testing
