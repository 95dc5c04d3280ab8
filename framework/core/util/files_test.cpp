/*
 * Exercises the path and file helpers, with tables for the ones that only build text and a real
 * temporary directory for the ones that touch the disk. The fixture makes a fresh directory per
 * test, and the tests build their paths below it with P and seed files with Write. Results are
 * mostly read back through the helpers themselves, so a broken FileGetContent would fail several
 * tests at once. Failures are compared by their full error text, path included, or by the
 * lang::Panic they raise.
 */
#include "framework/core/util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/temp_dir.h"

namespace framework::core::util {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // Parent directories are created first, so a name like "queue/x" needs no set-up. The stream is
  // a temporary that is flushed and closed at the end of the statement, so a test can read the
  // file straight away.
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from tmp_.path().
  framework::core::util::testing::TempDir tmp_{"ruvo_files"};
  std::string dir_ = tmp_.path();
};

TEST(PathErrorTest, TellsMissingAndRefusedFromOtherFailures) {
  // EIO is the control row: an error that is neither a missing path nor a refusal must match
  // neither sentinel.
  struct {
    int errnum;
    bool notExist;
    bool permission;
  } rows[] = {
      {ENOENT, true, false}, {ENOTDIR, true, false}, {EACCES, false, true},
      {EPERM, false, true},  {EIO, false, false},
  };
  for (const auto& row : rows) {
    const lang::error err = PathError("open", "/x", row.errnum);
    EXPECT_EQ(lang::Is(err, ErrNotExist()), row.notExist) << err.Error();
    EXPECT_EQ(lang::Is(err, ErrPermission()), row.permission) << err.Error();
  }
  EXPECT_EQ(PathError("open", "/x", ENOENT).Error(), "open /x: no such file or directory");
  // Wrapped, it is still recognised.
  EXPECT_TRUE(lang::Is(lang::Errorf("serving: %w", PathError("open", "/x", ENOENT)), ErrNotExist()));
}

TEST(JoinPathTest, OneSlashAtEachSeam) {
  // A lone "a/" has no seam, so its slash stays, while an empty middle part must not produce
  // "a//b".
  struct {
    const char* name;
    std::string got;
    std::string want;
  } rows[] = {
      {"plain", JoinPath("a", "b"), "a/b"},
      {"left slash", JoinPath("a/", "b"), "a/b"},
      {"right slash", JoinPath("a", "/b"), "a/b"},
      {"both slashes", JoinPath("a/", "/b"), "a/b"},
      {"empty first", JoinPath("", "b"), "b"},
      {"single", JoinPath("a/"), "a/"},
      {"empty middle", JoinPath("a", "", "b"), "a/b"},
      {"three", JoinPath("/x/", "y", "z.yml"), "/x/y/z.yml"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(NormalizeFolderPathTest, LeadingAndTrailingSlash) {
  // For "" and "/" a single slash counts as both the leading and the trailing one, so neither
  // becomes "//".
  struct {
    std::string in, want;
  } rows[] = {{"a", "/a/"}, {"/a/", "/a/"}, {"", "/"}, {"a/b", "/a/b/"}, {"/", "/"}};
  for (const auto& row : rows) EXPECT_EQ(NormalizeFolderPath(row.in), row.want) << row.in;
}

TEST_F(FilesTest, DirectoryExistsButIsNoFile) {
  fs::create_directories(P("d"));
  EXPECT_TRUE(FileExists(P("d")));
  EXPECT_FALSE(IsFile(P("d")));
  auto content = FileGetContent(P("d"));
  // Stops the test here if a value came back, since the next line reads the error.
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().Error(), "file does not exist");
  EXPECT_FALSE(FileExists(P("missing")));
  EXPECT_EQ(FileGetContent(P("missing")).error().Error(), "file does not exist");
}

TEST_F(FilesTest, PutAppendGetAndCopy) {
  auto put = FilePutContent(P("f"), "one\n");
  ASSERT_FALSE(put.err);
  // The count is in bytes and includes the newline: three letters plus "\n" make 4.
  EXPECT_EQ(put.n, 4u);
  auto app = FileAppendContentWithByte(P("f"), "two");
  ASSERT_FALSE(app.err);
  EXPECT_EQ(*FileGetContent(P("f")), "one\ntwo");
  // Truncates what was there.
  ASSERT_FALSE(FilePutContentWithByte(P("f"), "x").err);
  // Without truncation the one-byte write would leave "xne\ntwo".
  EXPECT_EQ(*FileGetContent(P("f")), "x");

  auto copy = CopyFile(P("f"), P("g"));
  ASSERT_FALSE(copy.err);
  EXPECT_EQ(copy.n, 1);
  EXPECT_EQ(*FileGetContent(P("g")), "x");

  auto missing = CopyFile(P("nope"), P("h"));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Error(), "open " + P("nope") + ": no such file or directory");
  // A failed copy must not leave an empty destination behind, which requires opening the source
  // before creating the target.
  EXPECT_FALSE(FileExists(P("h")));
}

TEST_F(FilesTest, AppendToUnopenableFileRaises) {
  // Appending creates a missing file but not its missing parent directories, so the open itself
  // fails.
  EXPECT_THROW(FileAppendContentWithByte(P("no/such/dir/f"), "x"), lang::Panic);
}

TEST_F(FilesTest, LinesWithoutEndings) {
  // Covers both endings, a blank line between two newlines, which is kept as "", and a last line
  // with no ending, which still counts.
  Write("lines", "a\r\nb\n\nc");
  EXPECT_EQ(FileGetLines(P("lines")), (std::vector<std::string>{"a", "b", "", "c"}));
  Write("empty", "");
  // An empty file gives no lines at all, not one empty line.
  EXPECT_TRUE(FileGetLines(P("empty")).empty());
  EXPECT_THROW(FileGetLines(P("missing")), lang::Panic);
}

TEST_F(FilesTest, LinesStopAtAnOverlongLine) {
  // One byte above the 10485760 limit. Reading stops there without an error, so "last" is never
  // reached although it is short.
  std::string content = "first\n" + std::string(10485761, 'x') + "\nlast\n";
  Write("long", content);
  EXPECT_EQ(FileGetLines(P("long")), (std::vector<std::string>{"first"}));
  // A line that just fits (with its ending) is kept.
  Write("fits", std::string(10485759, 'y') + "\nlast\n");
  auto lines = FileGetLines(P("fits"));
  // 10485759 bytes plus the newline come to exactly 10485760. Finding two lines shows that reading
  // goes on after such a line, and the assert guards the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 10485759u);
  EXPECT_EQ(lines[1], "last");
}

TEST_F(FilesTest, DeleteAndRename) {
  Write("a", "1");
  ASSERT_FALSE(Rename(P("a"), P("b")));
  EXPECT_FALSE(FileExists(P("a")));
  EXPECT_EQ(*FileGetContent(P("b")), "1");
  // The first rename already moved "a" away, so this one fails, and its error has to name both
  // paths.
  lang::error err = Rename(P("a"), P("c"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "rename " + P("a") + " " + P("c") + ": no such file or directory");

  Write("d", "2");
  ASSERT_FALSE(AtomicFileRename(P("d"), P("b")));  // replaces the existing file
  EXPECT_EQ(*FileGetContent(P("b")), "2");

  ASSERT_FALSE(FileDelete(P("b")));
  fs::create_directories(P("empty"));
  EXPECT_FALSE(FileDelete(P("empty")));
  // The file inside makes the directory non-empty, in contrast to the one just deleted.
  Write("full/x", "");
  err = FileDelete(P("full"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "remove " + P("full") + ": directory not empty");
  err = FileDelete(P("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "remove " + P("missing") + ": no such file or directory");
}

TEST_F(FilesTest, WriteFileAtomicReplacesWholeFiles) {
  Write("f", "old");
  ASSERT_FALSE(WriteFileAtomic(P("f"), "new content"));
  EXPECT_EQ(*FileGetContent(P("f")), "new content");
  struct stat st {};
  // The mask drops the file type bits. The mode is 0600 because the renamed temporary file takes
  // the place of the old one, so the old file's permissions are not carried over.
  ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failure keeps nothing beside the target.
  lang::error err = WriteFileAtomic(P("nodir/f"), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(lang::Is(err, ErrNotExist())) << err.Error();
  std::vector<std::string> names;
  // Lists the whole directory, so a temporary file left by either the successful or the failed
  // write would show up as a second name. With one expected entry, the unspecified iteration order
  // does not matter.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_F(FilesTest, WithinFolder) {
  Write("queue/x", "");
  Write("queue2/x", "");
  Write("outside/secret", "");
  // By its text "queue/link/secret" lies below "queue", but it resolves to "outside/secret", so
  // only a check that follows links can reject it.
  fs::create_symlink(P("outside"), P("queue/link"));
  // Each row rules out a simpler check. A bare prefix comparison would accept "queue2/x",
  // comparing uncleaned text would accept "queue/../queue2/x", and appending "/" to the root
  // folder would look for "//" and match nothing. The missing file shows that the path need not
  // exist to be judged.
  struct {
    const char* name;
    std::string file, folder;
    bool want;
  } rows[] = {
      {"inside", P("queue/x"), P("queue"), true},
      {"folder itself", P("queue"), P("queue"), true},
      {"folder with slash", P("queue/x"), P("queue/"), true},
      {"sibling with the same prefix", P("queue2/x"), P("queue"), false},
      {"dot-dot out", P("queue/../queue2/x"), P("queue"), false},
      {"missing file inside", P("queue/new/file"), P("queue"), true},
      {"link inside pointing outside", P("queue/link/secret"), P("queue"), false},
      {"root folder", P("queue/x"), "/", true},
  };
  for (const auto& row : rows) EXPECT_EQ(IsFileWithinFolder(row.file, row.folder), row.want) << row.name;
}

TEST_F(FilesTest, AbsPathCandidates) {
  Write("here.yml", "");
  EXPECT_EQ(TryGetFileAbsPath(P("here.yml"), false), P("here.yml"));
  EXPECT_EQ(TryGetFileAbsPath(P("gone.yml"), true), P("gone.yml"));

  // The working directory belongs to the whole process, so it is saved here and put back below.
  // Otherwise later tests would run inside a directory that is about to be removed.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The expected path is canonical because the working directory is reported with symbolic links
  // resolved, while dir_ may itself contain one.
  EXPECT_EQ(TryGetFileAbsPath("here.yml", false), fs::canonical(P("here.yml")).string());
  EXPECT_EQ(TryGetFileAbsPath("gone.yml", true), "gone.yml");
  // Stays empty when nothing is raised, so a missing panic fails the comparison below.
  std::string text;
  try {
    TryGetFileAbsPath("gone.yml", false);
  } catch (const lang::Panic& p) {
    text = p.Text();
  }
  // Reads the executable's own location from Linux's /proc. The message must list the working
  // directory candidate first and this one second, separated by a space.
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(text, "failed to absolutize path 'gone.yml', tried [" + fs::current_path().string() + "/gone.yml " +
                      exe_dir + "/gone.yml], but they do not exist");
  fs::current_path(before);

  std::string abs_text;
  try {
    TryGetFileAbsPath(P("gone.yml"), false);
  } catch (const lang::Panic& p) {
    abs_text = p.Text();
  }
  // An absolute path is tried only as given, so the list holds one candidate.
  EXPECT_EQ(abs_text, "failed to absolutize path '" + P("gone.yml") + "', tried [" + P("gone.yml") +
                          "], but they do not exist");
}

}  // namespace
}  // namespace framework::core::util
