// The pipeline definition's processor trees and comparison.
#include "framework/core/pipeline/pipeline_config.h"

#include <algorithm>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::core::pipeline {

DESCRIBE_RECORD(LoggingConfig, NO_BASES,
  (Enabled, R"(config:"enabled" json:"enabled")"));
// The processor list is keyed "processor", in the singular, under both the config and the json
// tag.
DESCRIBE_RECORD(PipelineConfigV2, BASES(orm::ORMObjectBase),
  (Name,           R"(config:"name" json:"name,omitempty")"),
  (Enabled,        R"(config:"enabled" json:"enabled,omitempty")"),
  (Singleton,      R"(config:"singleton" json:"singleton")"),
  (AutoStart,      R"(config:"auto_start" json:"auto_start")"),
  (KeepRunning,    R"(config:"keep_running" json:"keep_running")"),
  (RetryDelayInMs, R"(config:"retry_delay_in_ms" json:"retry_delay_in_ms")"),
  (MaxRunningInMs, R"(config:"max_running_in_ms" json:"max_running_in_ms")"),
  (Logging,        R"(config:"logging" json:"logging")"),
  (Processors,     R"(config:"processor" json:"processor")"),
  (Labels,         R"(config:"labels" json:"labels")"),
  (Transient,      R"(config:"transient,ignore" json:"transient")"));

// Gives one tree per entry in the same order, which ProcessorsEquals relies on when it uses one
// index for both lists. The first entry that cannot be converted fails the whole call.
lang::Result<std::vector<config::Config>> PipelineConfigV2::GetProcessorsConfig() const {
  std::vector<config::Config> out;
  out.reserve(Processors.size());
  for (const auto& entry : Processors) {
    auto tree = config::NewConfigFrom(lang::Value(entry));
    if (!tree) return lang::Fail(lang::Errorf("failed to parse processor config: %v", tree.error()));
    out.push_back(std::move(*tree));
  }
  return out;
}

// Singleton, MaxRunningInMs, Labels and Transient take no part, so definitions that differ only
// there compare as equal. The plain fields come first, and a mismatch in them returns before any
// processor tree is built.
bool PipelineConfigV2::Equals(const PipelineConfigV2& other) const {
  if (Name != other.Name || AutoStart != other.AutoStart || KeepRunning != other.KeepRunning ||
      RetryDelayInMs != other.RetryDelayInMs || Logging.Enabled != other.Logging.Enabled) {
    return false;
  }
  if (!ProcessorsEquals(other)) return false;
  // An unset Enabled matches either value: unset against false is equal, true against false is
  // not.
  if (Enabled.has_value() && other.Enabled.has_value() && *Enabled != *other.Enabled) return false;
  return true;
}

namespace {

// Turns a conversion error into a panic, because the comparison returns a bool and has no other
// way to report it. Callers of Equals and ProcessorsEquals must therefore expect lang::Panic.
std::vector<config::Config> MustProcessorsConfig(const PipelineConfigV2& cfg) {
  auto trees = cfg.GetProcessorsConfig();
  if (!trees) throw lang::Panic(trees.error());
  return std::move(*trees);
}

lang::Map MustDecode(const config::Config& tree) {
  lang::Map m;
  if (lang::error err = tree.Unpack(&m)) throw lang::Panic(err);
  return m;
}

// Decoding drops keys whose value is empty ("- echo: {}"), so the entries'
// own keys, the processor names, are compared as well.
bool SameKeys(const lang::Map& a, const lang::Map& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

bool PipelineConfigV2::ProcessorsEquals(const PipelineConfigV2& other) const {
  std::vector<config::Config> src = MustProcessorsConfig(*this);
  std::vector<config::Config> target = MustProcessorsConfig(other);
  // No processors on both sides is the same (empty) chain; the reload
  // compares against an empty definition, so this must not panic.
  if (src.empty() || target.empty()) return src.empty() && target.empty();
  // Guards the shared index below, which would otherwise run past the end of the shorter list.
  if (src.size() != target.size()) return false;
  for (size_t i = 0; i < src.size(); ++i) {
    // Position counts, so the same processors in another order are a different chain. Without this
    // check "- echo: {}" and "- other: {}" would both decode to an empty map and pass as equal.
    if (!SameKeys(Processors[i], other.Processors[i])) return false;
    if (!(lang::Value(MustDecode(src[i])) == lang::Value(MustDecode(target[i])))) return false;
  }
  return true;
}

}  // namespace framework::core::pipeline
