// File: panic_text.h
// PanicText runs a function that is expected to panic and gives the
// panic's text, so a test can compare it with the system's message.
// Test-only: packages take this library through TEST_DEPS.
//
//   EXPECT_EQ(testing::PanicText([] { MustParse("x"); }), "cannot parse \"x\"");
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace framework::core::util::testing {

// The text of the lang::Panic that fn throws; when fn returns normally,
// if_none. Other exceptions pass through.
std::string PanicText(const std::function<void()>& fn, std::string_view if_none = "<no panic>");

}  // namespace framework::core::util::testing
