#include "quillmesh/llms/ollama/internal/ollamaclient/types.h"

#include <iostream>

#include "framework/core/lang/format.h"

namespace quillmesh::llms::ollama::internal::ollamaclient {

std::string StatusError::Error() const {
  if (!Status.empty() && !ErrorMessage.empty()) return lang::Sprintf("%s: %s", Status, ErrorMessage);
  if (!Status.empty()) return Status;
  if (!ErrorMessage.empty()) return ErrorMessage;
  return "something went wrong, please see the ollama server logs for details";
}

std::string SummaryText(const GenerateResponse& r) {
  std::string out;
  if (r.TotalDuration > lang::Duration()) lang::Appendf(out, "total duration:       %v\n", r.TotalDuration);
  if (r.LoadDuration > lang::Duration()) lang::Appendf(out, "load duration:        %v\n", r.LoadDuration);
  if (r.PromptEvalCount > 0) lang::Appendf(out, "prompt eval count:    %d token(s)\n", r.PromptEvalCount);
  if (r.PromptEvalDuration > lang::Duration()) {
    lang::Appendf(out, "prompt eval duration: %s\n", r.PromptEvalDuration);
    lang::Appendf(out, "prompt eval rate:     %.2f tokens/s\n",
                  static_cast<double>(r.PromptEvalCount) / r.PromptEvalDuration.Seconds());
  }
  if (r.EvalCount > 0) lang::Appendf(out, "eval count:           %d token(s)\n", r.EvalCount);
  if (r.EvalDuration > lang::Duration()) {
    lang::Appendf(out, "eval duration:        %s\n", r.EvalDuration);
    lang::Appendf(out, "eval rate:            %.2f tokens/s\n",
                  static_cast<double>(r.EvalCount) / r.EvalDuration.Seconds());
  }
  return out;
}

void Summary(const GenerateResponse& r) { std::cerr << SummaryText(r) << std::flush; }

}  // namespace quillmesh::llms::ollama::internal::ollamaclient
