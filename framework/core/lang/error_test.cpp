/*
 * Checks how error handles compare, wrap and join, and how the searches for identity, type and
 * timeout walk the resulting chains. The chains are built with Errorf and Join, and CodeError
 * stands in for an error type with its own matching rule.
 */
#include "framework/core/lang/error.h"

#include <gtest/gtest.h>

#include "framework/core/lang/context.h"
#include "framework/core/lang/format.h"

namespace framework::core::lang {
namespace {

// An error that matches any error with the same code (a custom Is).
class CodeError final : public ErrorObject {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Error() const override { return "code " + std::to_string(code_); }
  // The cast gives null for a target of another type, which then does not match.
  bool Is(const error& target) const override {
    auto* other = dynamic_cast<const CodeError*>(target.get());
    return other && other->code_ == code_;
  }
  std::string TypeName() const override { return "*lang.CodeError"; }
  int code() const { return code_; }

 private:
  int code_;
};

// Each call makes a new object, so Code(7) matches another Code(7) through CodeError::Is and not
// by identity.
error Code(int c) { return error(std::make_shared<const CodeError>(c)); }

TEST(ErrorTest, NewError) {
  error e = NewError("boom");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "boom");
  EXPECT_EQ(e->TypeName(), "*errors.errorString");
  EXPECT_FALSE(error());
  EXPECT_EQ(error().Error(), "<nil>");
  // Two errors with the same text are different errors.
  EXPECT_FALSE(Is(NewError("boom"), e));
  EXPECT_TRUE(Is(e, e));
}

// Covers null on either side, chains several wraps deep and lists whose match is not the first
// member. Formatting with %v copies only the text, so that row must not match.
TEST(ErrorTest, IsWalksTheWrapChain) {
  const error target = NewError("target");
  const error other = NewError("other");
  struct {
    const char* name;
    error err;
    error target;
    bool want;
  } rows[] = {
      {"both null", nullptr, nullptr, true},
      {"null err", nullptr, target, false},
      {"null target", target, nullptr, false},
      {"same", target, target, true},
      {"one wrap", Errorf("a: %w", target), target, true},
      {"three wraps", Errorf("a: %w", Errorf("b: %w", Errorf("c: %w", target))), target, true},
      {"not wrapped", Errorf("a: %v", target), target, false},
      {"join second", Join({other, target}), target, true},
      {"join in wrap", Errorf("x: %w", Join({other, Errorf("y: %w", target)})), target, true},
      {"several %w", Errorf("%w %w", other, target), target, true},
      {"custom Is", Errorf("x: %w", Code(7)), Code(7), true},
      {"custom Is differs", Errorf("x: %w", Code(7)), Code(8), false},
  };
  for (const auto& row : rows) EXPECT_EQ(Is(row.err, row.target), row.want) << row.name;
}

TEST(ErrorTest, UnwrapGivesOnlyASingleWrappedError) {
  const error a = NewError("a");
  EXPECT_EQ(Unwrap(Errorf("x: %w", a)), a);
  EXPECT_EQ(Unwrap(a), nullptr);
  EXPECT_EQ(Unwrap(nullptr), nullptr);
  EXPECT_EQ(Unwrap(Join({a})), nullptr);  // a join wraps a list, even of one
}

TEST(ErrorTest, Join) {
  const error a = NewError("a");
  const error b = NewError("b");
  EXPECT_EQ(Join({}), nullptr);
  EXPECT_EQ(Join({nullptr, nullptr}), nullptr);
  // Null members are dropped before the join, so a single remaining error adds no newline.
  error one = Join({nullptr, a});
  EXPECT_EQ(one.Error(), "a");
  error both = Join({a, nullptr, b});
  EXPECT_EQ(both.Error(), "a\nb");
  EXPECT_EQ(both->TypeName(), "*errors.joinError");
  EXPECT_EQ(both->Unwrap().size(), 2u);
}

// The search is depth first: it enters the join, finds nothing in "x", goes back and reaches
// Code(42) through the second member. The pointer belongs to the chain, so chain must outlive
// found.
TEST(ErrorTest, AsFindsTheTypeInTheChain) {
  error chain = Errorf("outer: %w", Join({NewError("x"), Errorf("inner: %w", Code(42))}));
  const CodeError* found = As<CodeError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 42);
  EXPECT_EQ(As<CodeError>(NewError("x")), nullptr);
  EXPECT_EQ(As<CodeError>(nullptr), nullptr);
}

TEST(ErrorTest, IsTimeout) {
  EXPECT_TRUE(IsTimeout(DeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(Errorf("get: %w", DeadlineExceeded())));
  // The timeout is the second member, so looking only at the first would miss it.
  EXPECT_TRUE(IsTimeout(Join({NewError("x"), DeadlineExceeded()})));
  EXPECT_FALSE(IsTimeout(Canceled()));
  EXPECT_FALSE(IsTimeout(nullptr));
}

// Covers both halves of a Result: a plain value converts by itself, an error goes through Fail.
TEST(ErrorTest, ResultAndFail) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(NewError("bad"));
    return 5;
  };
  EXPECT_EQ(*parse(true), 5);
  EXPECT_EQ(parse(false).error().Error(), "bad");
}

}  // namespace
}  // namespace framework::core::lang
