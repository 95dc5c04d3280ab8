/*
 * Checks that an error made with a kind matches that kind through lang::Is, while its printed
 * text, type name and wrap chain give no sign of it.
 */
#include "framework/core/lang/error_kind.h"

#include <gtest/gtest.h>

#include "framework/core/lang/format.h"

namespace framework::core::lang {
namespace {

// The rows pair equal texts with different kinds, so a match by text would fail. The third row
// needs the search to continue into the chain of the kind itself.
TEST(ErrorKindTest, IsTheKindNotItsText) {
  const error kind = NewError("kind");
  const error sameText = NewError("x not found");
  struct {
    const char* name;
    error err;
    error target;
    bool want;
  } rows[] = {
      {"its kind", NewErrorOfKind("x not found", kind), kind, true},
      {"wrapped by %w", Errorf("a: %w", NewErrorOfKind("x not found", kind)), kind, true},
      {"a kind that wraps the target", NewErrorOfKind("x", Errorf("k: %w", kind)), kind, true},
      {"an error of the same text", NewErrorOfKind("x not found", kind), sameText, false},
      {"the text alone", NewError("x not found"), kind, false},
      {"no kind", NewErrorOfKind("x not found", nullptr), kind, false},
  };
  for (const auto& row : rows) EXPECT_EQ(Is(row.err, row.target), row.want) << row.name;
}

TEST(ErrorKindTest, ShowsOnlyItsText) {
  const error err = NewErrorOfKind("x not found", NewError("kind"));
  EXPECT_EQ(err.Error(), "x not found");
  EXPECT_EQ(Sprintf("%v|%s|%T", err, err, err), "x not found|x not found|*errors.errorString");
  // A null here keeps the kind out of reach of code that walks the chain.
  EXPECT_EQ(Unwrap(err), nullptr);
}

}  // namespace
}  // namespace framework::core::lang
