// File: processor.h
// Processors and filters, and the namespace that registers their
// constructors by name. Names may be dotted: a processor registered as
// "a.b" is used in a pipeline as the entry `a: {b: {...}}`.
//
//   pipeline::RegisterProcessorPlugin("echo", [](const config::Config& cfg)
//       -> lang::Result<pipeline::ProcessorPtr> { return std::make_shared<Echo>(cfg); });
//
// Every registered constructor is wrapped so that its settings may carry a
// `when` condition (when.h). Registration is meant for start-up, from each
// package's Register…() function; it locks, so a late one is safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp {
class RequestCtx;
}

namespace framework::core::pipeline {

namespace lang = framework::core::lang;
namespace config = framework::core::config;

class Context;

class Processor {
 public:
  virtual ~Processor() = default;
  virtual std::string Name() const = 0;
  virtual lang::error Process(Context* ctx) = 0;
};
using ProcessorPtr = std::shared_ptr<Processor>;

// Processors may also implement these; chains call them on Close / Release.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual lang::error Close() = 0;
};
class Releaser {
 public:
  virtual ~Releaser() = default;
  virtual lang::error Release() = 0;
};

// An HTTP request filter.
class Filter {
 public:
  virtual ~Filter() = default;
  // (Go names this method Filter too; C++ reserves a class's own name.)
  virtual void FilterRequest(framework::lib::briskhttp::RequestCtx* ctx) = 0;
  virtual std::string Name() const = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

using ProcessorConstructor = std::function<lang::Result<ProcessorPtr>(const config::Config&)>;
using FilterConstructor = std::function<lang::Result<FilterPtr>(const config::Config&)>;

// The result of Close when `p` implements Closer, else none.
lang::error Close(Processor* p);

// A registry of processor and filter constructors by name; an entry is a
// constructor or a nested namespace (for dotted names). Every operation may
// be called from any thread.
class Namespace {
 public:
  Namespace() = default;
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Errors: "plugin %s registration fail %v" around "%v exists already"
  // (the name is taken at its level) or "non-namespace plugin already
  // registered" (a level of a dotted name is a plugin).
  lang::error RegisterProcessor(std::string_view name, ProcessorConstructor constructor);
  lang::error RegisterFilter(std::string_view name, FilterConstructor constructor);

  // A constructor that builds a processor of this namespace from a tree
  // naming one of its entries (the key `when` aside) with that entry's
  // settings below it. Errors: "too many lookup modules configured (%v, %v)",
  // "no lookup module configured", "unknown lookup module: %v".
  ProcessorConstructor ProcessorPlugin();
  FilterConstructor FilterPlugin();

  // Every top-level name with its constructor (a nested namespace's is its
  // ProcessorPlugin, wrapped for `when`).
  std::map<std::string, ProcessorConstructor> ProcessorConstructors();
  // The constructor of one top-level name; null when none.
  ProcessorConstructor FindProcessor(std::string_view name);
  // The top-level processor names, sorted.
  std::vector<std::string> ProcessorNames();

 private:
  template <class C>
  struct Plugin {
    std::string name;
    C constructor;
  };
  template <class C>
  using Entry = std::variant<Plugin<C>, std::shared_ptr<Namespace>>;
  template <class C>
  using Registry = std::map<std::string, Entry<C>, std::less<>>;

  template <class C>
  Registry<C>& RegistryOf();
  template <class C>
  lang::error Register(std::string_view name, C constructor);
  // Under the write lock of the top-level namespace.
  template <class C>
  lang::error AddAt(const std::vector<std::string>& path, size_t at, const Plugin<C>& plugin);
  template <class C>
  C PluginConstructor();
  template <class C>
  static C ConstructorOf(const Entry<C>& entry);

  std::shared_mutex lock_;
  Registry<ProcessorConstructor> processorReg_;
  Registry<FilterConstructor> filterReg_;
};

// The process-wide namespace.
Namespace& GlobalNamespace();

// Registers in the process-wide namespace; a failure panics with the error.
void RegisterProcessorPlugin(std::string_view name, ProcessorConstructor constructor);

}  // namespace framework::core::pipeline
