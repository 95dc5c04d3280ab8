// File: tool.h
// A tool is something an agent may call with one line of text and that
// answers with text. Agents match a tool's Name without regard to case.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace quillmesh::tools {

namespace lang = framework::core::lang;

// Implementations keep no mutable state unless they say so and may be
// called from several threads at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual lang::Result<std::string> Call(const lang::Context& ctx, std::string_view input) = 0;
  // Tells a model when and how to use the tool.
  virtual std::string Description() const = 0;
  virtual std::string Name() const = 0;
};

using Tools = std::vector<std::shared_ptr<Tool>>;

}  // namespace quillmesh::tools
