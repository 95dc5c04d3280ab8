// File: without_cancel.h
// Go's context.WithoutCancel: a context that carries its parent's values
// but neither its cancellation nor its deadline. Work that must outlive the
// request that started it (a chat reply whose client went away) derives
// its own time limit from it.
//
//   lang::Context detached = lang::WithoutCancel(request.Context());
//   auto [replyCtx, cancel] = lang::WithTimeout(detached, lang::Duration::Seconds(600));
#pragma once

#include "framework/core/lang/context.h"

namespace framework::core::lang {

// Never done, no deadline; Value finds the parent's values.
Context WithoutCancel(const Context& parent);

}  // namespace framework::core::lang
