/*
 * Evaluates the input as one Starlark expression and tells the handler, if one is set, about the
 * start and the successful end.
 */
#include "quillmesh/tools/calculator.h"

#include "quillmesh/tools/internal/starlark/starlark.h"

namespace quillmesh::tools {

namespace starlark = internal::starlark;

lang::Result<std::string> Calculator::Call(const lang::Context& ctx, std::string_view input) {
  if (CallbacksHandler) CallbacksHandler->HandleToolStart(ctx, input);
  auto result = starlark::EvalExpr("input", input, starlark::Globals::kMath);
  // Leaves before HandleToolEnd, with the failure as ordinary text: "math.sqrt(16)" gives "error
  // from evaluator: input:1:1: undefined: math", since the members are known only by their plain
  // names.
  if (!result) return "error from evaluator: " + result.error().Error();
  if (CallbacksHandler) CallbacksHandler->HandleToolEnd(ctx, *result);
  return *result;
}

std::string Calculator::Description() const {
  return "Useful for when you need to answer questions about math.\n"
         "Input should be a plain-text mathematical expression (not JSON), e.g. 2 + 2 or sqrt(16) * 3.\n"
         "Supports arithmetic, trigonometry, and other common math functions.\n"
         "Returns the result of evaluating the expression as a number string.";
}

}  // namespace quillmesh::tools
