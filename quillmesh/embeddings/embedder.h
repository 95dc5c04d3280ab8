// File: embedder.h
// The interface of a client that turns texts into vectors. Both model clients
// implement it; the enrichment processors ask a model for it before they embed.
#pragma once

#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"

namespace quillmesh::embeddings {

namespace lang = framework::core::lang;

// What an embedding call produced together with the error that ended it:
// a client that got another number of vectors than texts hands back what it
// got with the error.
struct EmbeddingsAndError {
  std::vector<std::vector<float>> vectors;
  lang::error err;
};

// The Result form: the vectors, or the error alone.
inline lang::Result<std::vector<std::vector<float>>> VectorsOrError(EmbeddingsAndError r) {
  if (r.err) return lang::Fail(std::move(r.err));
  return std::move(r.vectors);
}

class EmbedderClient {
 public:
  virtual ~EmbedderClient() = default;
  // One vector per text, in the order of the texts.
  virtual lang::Result<std::vector<std::vector<float>>> CreateEmbedding(const lang::Context& ctx,
                                                                        const std::vector<std::string>& texts) = 0;
};

}  // namespace quillmesh::embeddings
