/*
 * Checks the case, trim and cut helpers against tables of inputs and expected results, and the
 * Cleanup scope guard against a run counter. Rows own their text as std::string, so the views that
 * the trims and cuts return stay valid while they are compared. The tests share no state and can
 * run in any order.
 */
#include "framework/core/lang/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "framework/core/lang/cleanup.h"

namespace lang = framework::core::lang;

// The non-ASCII rows need the C.UTF-8 locale on the machine, since without it ToLower and ToUpper
// leave those letters as they are. The invalid row splits its literals because a hex escape takes
// every hex digit that follows: "\xffB" would be read as one oversized escape.
TEST(Strings, CaseMappingASCIIAndUnicode) {
  struct {
    const char* name;
    std::string in;
    std::string lower_ascii, upper_ascii, lower, upper;
  } rows[] = {
      {"ascii", "Content-Type_9", "content-type_9", "CONTENT-TYPE_9", "content-type_9", "CONTENT-TYPE_9"},
      {"empty", "", "", "", "", ""},
      // ASCII mapping leaves every non-ASCII byte alone; Unicode maps them.
      {"latin", "Äpfel ÉTÉ", "Äpfel ÉtÉ", "ÄPFEL ÉTÉ", "äpfel été", "ÄPFEL ÉTÉ"},
      {"greek", "Σίσυφος", "Σίσυφος", "Σίσυφος", "σίσυφος", "ΣΊΣΥΦΟΣ"},
      {"cyrillic", "Привет", "Привет", "Привет", "привет", "ПРИВЕТ"},
      // Simple mappings only: ß has no one-letter upper case here.
      {"sharp s", "straße", "straße", "STRAßE", "straße", "STRAßE"},
      {"kelvin sign", "\u212A", "\u212A", "\u212A", "k", "\u212A"},
      // Invalid and truncated sequences pass unchanged.
      {"invalid", "A\xff" "B\xc3", "a\xff" "b\xc3", "A\xff" "B\xc3", "a\xff" "b\xc3", "A\xff" "B\xc3"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lang::ToLowerASCII(r.in), r.lower_ascii) << r.name;
    EXPECT_EQ(lang::ToUpperASCII(r.in), r.upper_ascii) << r.name;
    EXPECT_EQ(lang::ToLower(r.in), r.lower) << r.name;
    EXPECT_EQ(lang::ToUpper(r.in), r.upper) << r.name;
  }
}

// The ASCII form compares bytes and the Unicode form code points, hence two expectations per row.
// "a\x0d" and "a-" end in 0x0d and 0x2d, which differ only in bit 0x20. "straße" and "STRASSE" are
// both seven bytes long, so the length check does not settle that row; the Unicode form stops at ß
// against S.
TEST(Strings, EqualFold) {
  struct {
    std::string a, b;
    bool ascii, unicode;
  } rows[] = {
      {"Content-Length", "content-LENGTH", true, true},
      {"", "", true, true},
      {"a", "", false, false},
      {"abc", "abd", false, false},
      // Bytes that differ only in bit 0x20 but are not letters are not one.
      {"[", "{", false, false},
      {"@", "`", false, false},
      {"a\x0d", "a-", false, false},
      {"ÉTÉ", "été", false, true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", false, true},
      {"final ς", "FINAL Σ", false, true},
      {"\u212A", "k", false, true},   // Kelvin sign folds to k (lengths differ)
      {"ſ", "S", false, true},        // long s shares the upper case S
      {"straße", "STRASSE", false, false},
      {"é", "e", false, false},
      // Go reads every invalid byte as U+FFFD.
      {"\xff", "\xfe", false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lang::EqualFoldASCII(r.a, r.b), r.ascii) << r.a << " ~ " << r.b;
    EXPECT_EQ(lang::EqualFold(r.a, r.b), r.unicode) << r.a << " ~ " << r.b;
    // Folding has to be symmetric, so each pair is also tried in swapped order.
    EXPECT_EQ(lang::EqualFold(r.b, r.a), r.unicode) << r.b << " ~ " << r.a;
  }
  EXPECT_TRUE(lang::HasPrefixFoldASCII("HTTP/1.1", "http/"));
  EXPECT_FALSE(lang::HasPrefixFoldASCII("HT", "http"));
  EXPECT_TRUE(lang::HasSuffixFoldASCII("report.PDF", ".pdf"));
  // The text is shorter than the suffix here: without the size check, 3 - 4 would wrap around as a
  // size_t and substr would throw.
  EXPECT_FALSE(lang::HasSuffixFoldASCII("pdf", ".pdf"));
}

// The columns are TrimSpace, TrimLeftSpace, TrimRightSpace and TrimSpaceASCII. NEL (U+0085) is two
// bytes in UTF-8, so the Unicode trims must decode rather than test single bytes, from the right
// end as well.
TEST(Strings, Trims) {
  struct {
    std::string in;
    std::string space, left, right, ascii;
  } rows[] = {
      {"  a b \t\n", "a b", "a b \t\n", "  a b", "a b"},
      {"", "", "", "", ""},
      {" \r\n\v\f", "", "", "", ""},
      // No-break space, ideographic space and NEL are Unicode white space,
      // not ASCII white space.
      {"\u00a0x\u3000", "x", "x\u3000", "\u00a0x", "\u00a0x\u3000"},
      {"\u0085é\u2028", "é", "é\u2028", "\u0085é", "\u0085é\u2028"},
      // A zero-width space is not white space; an invalid byte is kept.
      {"\u200bx ", "\u200bx", "\u200bx ", "\u200bx", "\u200bx"},
      {" \xff ", "\xff", "\xff ", " \xff", "\xff"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lang::TrimSpace(r.in), r.space) << r.in;
    EXPECT_EQ(lang::TrimLeftSpace(r.in), r.left) << r.in;
    EXPECT_EQ(lang::TrimRightSpace(r.in), r.right) << r.in;
    EXPECT_EQ(lang::TrimSpaceASCII(r.in), r.ascii) << r.in;
  }
  EXPECT_EQ(lang::Trim("\"'quoted'\"", "\"'"), "quoted");
  // With every character in the cutset, TrimLeft already returns an empty view and TrimRight must
  // cope with it.
  EXPECT_EQ(lang::Trim("////", "/"), "");
  EXPECT_EQ(lang::TrimLeft("//a//", "/"), "a//");
  EXPECT_EQ(lang::TrimRight("//a//", "/"), "//a");
  // An empty cutset excludes nothing: the searches find positions 0 and 2, so all three characters
  // stay.
  EXPECT_EQ(lang::Trim("abc", ""), "abc");
}

TEST(Strings, PrefixAndSuffixCuts) {
  EXPECT_EQ(lang::TrimPrefix("Bearer abc", "Bearer "), "abc");
  EXPECT_EQ(lang::TrimPrefix("bearer abc", "Bearer "), "bearer abc");
  EXPECT_EQ(lang::TrimPrefix("aaa", "a"), "aa");  // once only
  EXPECT_EQ(lang::TrimSuffix("file.tar.gz", ".gz"), "file.tar");
  // A suffix longer than the text cannot match, so the text comes back whole.
  EXPECT_EQ(lang::TrimSuffix("gz", ".gz"), "gz");

  // Starts with a value no case expects, so a call that fails to write `rest` shows up.
  std::string_view rest = "unset";
  EXPECT_TRUE(lang::CutPrefix("/api/x", "/api", &rest));
  EXPECT_EQ(rest, "/x");
  EXPECT_FALSE(lang::CutPrefix("/ap", "/api", &rest));
  // A failed cut still overwrites `rest`, here with the whole input instead of the "/x" left from
  // before.
  EXPECT_EQ(rest, "/ap");
  EXPECT_TRUE(lang::CutSuffix("name/", "/", &rest));
  EXPECT_EQ(rest, "name");
  // An empty prefix matches any text, and `rest` may be left out.
  EXPECT_TRUE(lang::CutPrefix("x", ""));

  struct {
    std::string in, sep, before, after;
    bool found;
  } cuts[] = {
      {"key=value=more", "=", "key", "value=more", true},
      {"key", "=", "key", "", false},
      {"=v", "=", "", "v", true},
      {"a::b", "::", "a", "b", true},
      {"", "=", "", "", false},
  };
  // For "a::b" the separator is found at 1, so `after` starts at 1 + 2 = 3 and is "b". Only the
  // first separator splits, which leaves "value=more" in one piece.
  for (const auto& c : cuts) {
    const lang::CutResult got = lang::Cut(c.in, c.sep);
    EXPECT_EQ(got.before, c.before) << c.in;
    EXPECT_EQ(got.after, c.after) << c.in;
    EXPECT_EQ(got.found, c.found) << c.in;
  }
}

// `runs` adds up over the three scopes, so the expected totals are 1, 2 and still 2.
TEST(Cleanup, RunsOnScopeEndAndOnExceptionUnlessCancelled) {
  int runs = 0;
  { lang::Cleanup c([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    lang::Cleanup c([&] { ++runs; });
    // Unwinding destroys the guard before the handler is entered. The handler swallows the
    // exception so that the count can be checked afterwards.
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    lang::Cleanup c([&] { ++runs; });
    // Must come before the scope ends, as the destructor is what would run the action.
    c.Cancel();
  }
  EXPECT_EQ(runs, 2);
}
