#include "framework/modules/elastic/adapter/elasticsearch/write_conflict.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/error_kind.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace lang = framework::core::lang;

const lang::error& ErrVersionConflict() {
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("version_conflict_engine_exception")));
  return err;
}

lang::error RefusedWrite(int64_t status, const std::string& body) {
  if (status == 409) return lang::NewErrorOfKind(body, ErrVersionConflict());
  return framework::core::errors::New(body);
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
