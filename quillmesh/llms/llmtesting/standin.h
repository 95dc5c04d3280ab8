// File: standin.h
// Test-only: the stand-in LLM server (tests/peers/llm/llm.py) for the span of
// a test, with its script, fault and request-log controls.
//
//   llmtesting::StandinLLM llm;
//   ASSERT_TRUE(llm.ok());
//   llm.Script(R"({"rules":[{"reply":{"content":"Hi"}}]})");
//   ... call llm.url() + "/v1" ...
//   lang::Value sent = llm.Requests();       // [{"method","path","query","headers","body"}]
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/value.h"
#include "framework/core/util/testing/child_process.h"

namespace quillmesh::llms::llmtesting {

namespace lang = framework::core::lang;

class StandinLLM {
 public:
  explicit StandinLLM(std::vector<std::string> extra_args = {});
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  // POST /_standin/script with `rules_json` ({"rules":[...]}).
  void Script(std::string_view rules_json);
  // POST /_standin/faults with one fault object.
  void Fault(std::string_view fault_json);
  // The request log, parsed.
  lang::Value Requests();
  // Clears scripts, faults and the request log.
  void Reset();

 private:
  void Control(std::string_view method, std::string_view path, std::string_view body);
  std::unique_ptr<framework::core::util::testing::ChildProcess> peer_;
  int port_ = 0;
  std::string url_;
};

}  // namespace quillmesh::llms::llmtesting
