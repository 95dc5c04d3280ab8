// File: write_conflict.h
// The kind of a document write the engine refused because the document
// changed or exists already (HTTP 409, "version_conflict_engine_exception"):
// the adapters' write errors keep the reply body as their text and carry
// this kind, so a caller that expects to lose such races (a compare-and-set)
// tells them apart without reading the body.
//
//   auto r = client->Create(index, "", id, doc, "");
//   if (lang::Is(r.err, esapi::ErrVersionConflict())) return false;
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/error.h"

namespace framework::modules::elastic::adapter::elasticsearch {

const framework::core::lang::error& ErrVersionConflict();

// The error of a write the engine answered with `status` and `body`: the
// body as text, of the conflict kind when the status is 409.
framework::core::lang::error RefusedWrite(int64_t status, const std::string& body);

}  // namespace framework::modules::elastic::adapter::elasticsearch
