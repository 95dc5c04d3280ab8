/*
 * Ties the queue metadata to the module's life: loaded on start, persisted on stop. Both steps
 * return null whatever happened, so a failure inside them can surface only as an exception.
 */
#include "framework/modules/queue/queue_module.h"

#include <memory>

#include "framework/modules/queue/common/local_config.h"
#include "framework/modules/queue/queue_api.h"
#include "framework/plugins/queue/consumer/consumer.h"

namespace framework::modules::queue {

lang::error Module::Start() {
  common::InitQueueMetadata();
  return nullptr;
}

lang::error Module::Stop() {
  common::PersistQueueMetadata();
  return nullptr;
}

void Register() {
  framework::core::module::RegisterUserPlugin(std::make_shared<Module>());
  RegisterAPI();
  framework::plugins::queue::consumer::Register();
}

}  // namespace framework::modules::queue
