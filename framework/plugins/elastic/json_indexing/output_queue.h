// File: output_queue.h
// The `output_queue` setting of the merging processors (a queue name and
// extra labels) and the labelling of that queue.
#pragma once

#include <string>

#include "framework/core/lang/record.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/mapstr.h"

namespace framework::plugins::elastic::json_indexing {

namespace util = framework::core::util;
namespace lang = framework::core::lang;

struct OutputQueueConfig {
  std::string Name;
  lang::Map Labels;
};
DECLARE_RECORD(OutputQueueConfig);

// The labels of an output queue, later entries winning: "type" (the
// processor), "_index", "_type" (when set), every extra label, and
// "elasticsearch" (when set).
util::MapStr OutputQueueLabels(const std::string& processor, const std::string& index, const std::string& type,
                               const lang::Map& extra, const std::string& cluster);

}  // namespace framework::plugins::elastic::json_indexing
