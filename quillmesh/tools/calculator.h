// File: calculator.h
// The calculator tool: evaluates one Starlark expression with the math
// module's members as plain names ("sqrt(16) * 3" gives "12.0"). An
// evaluation failure is the tool's normal output ("error from evaluator:
// ..."), never an error value. Ready to use as default-constructed.
#pragma once

#include <memory>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/tools/tool.h"

namespace quillmesh::tools {

class Calculator : public Tool {
 public:
  std::shared_ptr<callbacks::Handler> CallbacksHandler;

  // Raises HandleToolStart with the input, and HandleToolEnd with the output
  // unless the evaluation failed.
  lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) override;
  std::string Description() const override;
  std::string Name() const override { return "calculator"; }
};

}  // namespace quillmesh::tools
