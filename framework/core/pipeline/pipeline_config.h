// File: pipeline_config.h
// PipelineConfigV2: the definition of a pipeline as read from configuration
// and stored as JSON, with the comparison the pipeline module's hot reload
// uses to tell a changed definition from an unchanged one.
//
//   PipelineConfigV2 cfg;
//   if (lang::error err = tree.Unpack(&cfg)) return err;
//   if (!cfg.Equals(running)) restart();
//
// A definition is a plain value: copy it to share it between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/object_base.h"

namespace framework::core::pipeline {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace orm = framework::core::orm;

struct LoggingConfig {
  bool Enabled = false;
};
DECLARE_RECORD(LoggingConfig);

struct PipelineConfigV2 : orm::ORMObjectBase {
  std::string Name;
  // Unset: the pipeline module decides.
  std::optional<bool> Enabled;
  bool Singleton = false;
  bool AutoStart = false;
  bool KeepRunning = false;
  int RetryDelayInMs = 0;
  int64_t MaxRunningInMs = 0;
  LoggingConfig Logging;
  // One entry per processor: {name: settings} or an if/then/else entry.
  std::vector<lang::Map> Processors;
  lang::Map Labels;
  // Set on definitions made for a one-off run; never read from configuration.
  bool Transient = false;

  // Every processor entry as a configuration tree, in order. Fails with
  // "failed to parse processor config: %v". No processors: an empty list.
  lang::Result<std::vector<config::Config>> GetProcessorsConfig() const;

  // Whether `other` defines the same pipeline: Name, AutoStart, KeepRunning,
  // RetryDelayInMs and Logging.Enabled equal, ProcessorsEquals, and Enabled
  // equal when both set it. Singleton, MaxRunningInMs, Labels, Transient and
  // the stored identity are not compared. Panics as ProcessorsEquals does.
  bool Equals(const PipelineConfigV2& other) const;

  // Whether both processor lists hold the same entries in the same order
  // (each entry compared as a decoded map). Two definitions without
  // processors are equal; one without and one with differ. An unreadable
  // entry panics with the cause.
  bool ProcessorsEquals(const PipelineConfigV2& other) const;
};
DECLARE_RECORD(PipelineConfigV2);

}  // namespace framework::core::pipeline
