/*
 * Sends throws of several types through RunGuarded, then checks what a Panic carries and what its
 * captured stack prints. The debug flag is shared by the whole process and decides whether
 * RunGuarded swallows or rethrows, so tests that set it hold a DebugGuard. The stack tests compare
 * function names, file names and a line number, so they need a build with symbols and line
 * information.
 */
#include "framework/core/lang/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/core/lang/format.h"
#include "framework/core/lang/stack.h"

namespace framework::core::lang {
namespace {

// Restores the debug flag after a test.
struct DebugGuard {
  // Read when the guard is built, so a test must declare its guard before its first SetDebugMode.
  bool saved = DebugMode();
  ~DebugGuard() { SetDebugMode(saved); }
};

TEST(PanicTest, RunGuardedHandsEveryThrowToOnPanic) {
  DebugGuard guard;
  SetDebugMode(false);
  const error boom = NewError("boom");
  // Only the row that throws an error wants one back: the runtime_error and the int reach on_panic
  // as text alone, the int under a fixed text because it has no what().
  struct {
    const char* name;
    std::function<void()> fn;
    std::string want_text;
    bool want_error;
  } rows[] = {
      {"panic text", [] { throw Panic("bad state"); }, "bad state", false},
      {"panic error", [&] { throw Panic(boom); }, "boom", true},
      {"panic value", [] { throw Panic::WithValue(Value(List{1, 2})); }, "[1 2]", false},
      {"std exception", [] { throw std::runtime_error("io failed"); }, "io failed", false},
      {"anything else", [] { throw 42; }, "unknown exception", false},
  };
  for (const auto& row : rows) {
    int calls = 0;
    std::string text;
    error err;
    const bool ok = RunGuarded(row.fn, [&](const Panic& p) {
      ++calls;
      text = p.Text();
      err = p.Error();
    });
    EXPECT_FALSE(ok) << row.name;
    EXPECT_EQ(calls, 1) << row.name;
    EXPECT_EQ(text, row.want_text) << row.name;
    EXPECT_EQ(static_cast<bool>(err), row.want_error) << row.name;
  }
}

TEST(PanicTest, RunGuardedWithoutThrow) {
  int calls = 0;
  bool ran = false;
  EXPECT_TRUE(RunGuarded([&] { ran = true; }, [&](const Panic&) { ++calls; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(calls, 0);
}

TEST(PanicTest, DebugModeRethrowsAfterOnPanic) {
  DebugGuard guard;
  SetDebugMode(true);
  EXPECT_TRUE(DebugMode());
  int calls = 0;
  // Expecting runtime_error rather than Panic shows that the original exception leaves RunGuarded,
  // after on_panic has seen it as a Panic.
  EXPECT_THROW(RunGuarded([] { throw std::runtime_error("x"); }, [&](const Panic&) { ++calls; }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  SetDebugMode(false);
  EXPECT_FALSE(DebugMode());
}

TEST(PanicTest, CarriedValues) {
  const error boom = NewError("boom");
  Panic with_error(boom);
  EXPECT_EQ(with_error.Error(), boom);
  EXPECT_STREQ(with_error.what(), "boom");
  EXPECT_EQ(internal::ErrorFromValue(with_error.Recovered()), boom);

  Panic with_text("oops");
  EXPECT_FALSE(with_text.Error());
  EXPECT_EQ(with_text.Recovered(), Value("oops"));

  Panic with_error_value = Panic::WithValue(internal::ErrorArg(boom));
  EXPECT_EQ(with_error_value.Error(), boom) << "an error value is the panic's error";
  EXPECT_EQ(Panic::WithValue(Value(5)).Text(), "5");
}

TEST(PanicTest, CurrentPanicOutsideCatch) { EXPECT_EQ(CurrentPanic().Text(), "no exception in flight"); }

// Not inlined, so that it has a frame of its own to be found by name in the stack.
[[gnu::noinline]] void ThrowFromHere() { throw Panic("deep"); }

TEST(PanicTest, StackNamesTheRaisingFunction) {
  try {
    ThrowFromHere();
    FAIL() << "no throw";
  } catch (const Panic& p) {
    const std::string stack = p.Stack();
    EXPECT_NE(stack.find("ThrowFromHere"), std::string::npos) << stack;
    EXPECT_NE(stack.find("panic_test.cpp"), std::string::npos) << stack;
  }
}

TEST(StackTest, CaptureStartsAtTheCaller) {
  // The capture must stay on the line right after this one, since the expected number is this
  // line's plus one.
  const int line = __LINE__ + 1;
  std::vector<uintptr_t> pcs = CaptureStack(0, 32);
  ASSERT_FALSE(pcs.empty());
  EXPECT_LE(pcs.size(), 32u);
  StackFrame top = SymbolizeFrame(pcs[0]);
  EXPECT_NE(top.function.find("CaptureStartsAtTheCaller"), std::string::npos) << top.function;
  EXPECT_NE(top.file.find("panic_test.cpp"), std::string::npos) << top.file;
  EXPECT_EQ(top.line, line);
  EXPECT_EQ(CaptureStack(0, 0).size(), 0u);
  EXPECT_LE(CaptureStack(0, 2).size(), 2u);
  // A span of one keeps to the first frame, the one whose line is known.
  const std::string text = FormatStack(std::span<const uintptr_t>(pcs.data(), 1));
  EXPECT_EQ(text, top.function + "\n\t" + top.file + ":" + std::to_string(line) + "\n");
}

}  // namespace
}  // namespace framework::core::lang
