// File: standin_suite.h
// Test-only: a GoogleTest suite whose tests share one stand-in LLM server
// (started before the suite's first test, stopped after its last, its
// script, faults and request log cleared before every test), and the
// compact JSON text of a value for comparing request bodies.
//
//   class MyTest : public llmtesting::StandinSuite {};
//   TEST_F(MyTest, X) { llm_->Script(...); ...; EXPECT_EQ(Compact(LastBody()), "{...}"); }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "framework/core/lang/json.h"
#include "quillmesh/llms/llmtesting/standin.h"

namespace quillmesh::llms::llmtesting {

// The compact JSON of `v` (keys sorted), "" when it cannot be written.
inline std::string Compact(const lang::Value& v) {
  std::string out;
  EXPECT_FALSE(lang::json::Write(out, v));
  return out;
}

class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { llm_ = new StandinLLM(); }
  static void TearDownTestSuite() {
    delete llm_;
    llm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(llm_->ok()) << "stand-in LLM did not start";
    llm_->Reset();
  }
  // The last request the stand-in saw, and its body.
  static lang::Value LastRequest() {
    lang::Value log = llm_->Requests();
    EXPECT_GT(log.Size(), 0u);
    return log.Size() ? log.AsList().back() : lang::Value();
  }
  static lang::Value LastBody() {
    lang::Value last = LastRequest();
    const lang::Value* body = last.Find("body");
    return body ? *body : lang::Value();
  }
  static inline StandinLLM* llm_ = nullptr;
};

}  // namespace quillmesh::llms::llmtesting
