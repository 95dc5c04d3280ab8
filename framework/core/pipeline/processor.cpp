// The namespace of processor and filter constructors.
#include "framework/core/pipeline/processor.h"

#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/when.h"
#include "framework/core/util/strings.h"

namespace framework::core::pipeline {

// Closer is unrelated to Processor, so the cast looks at the object's actual type; a null p gives
// a null cast and so no error.
lang::error Close(Processor* p) {
  if (auto* closer = dynamic_cast<Closer*>(p)) return closer->Close();
  return nullptr;
}

// The specializations stand before the templates that call RegistryOf, as C++ wants them declared
// before first use. Separate maps let one name serve both a processor and a filter.
template <>
Namespace::Registry<ProcessorConstructor>& Namespace::RegistryOf<ProcessorConstructor>() {
  return processorReg_;
}
template <>
Namespace::Registry<FilterConstructor>& Namespace::RegistryOf<FilterConstructor>() {
  return filterReg_;
}

namespace {

ProcessorConstructor Conditional(ProcessorConstructor c) { return NewConditional(std::move(c)); }
FilterConstructor Conditional(FilterConstructor c) { return NewFilterConditional(std::move(c)); }

// The result has at least one element, so AddAt can read path[0]: "a.b" gives a and b, "a." gives
// a and an empty element.
std::vector<std::string> SplitName(std::string_view name) {
  std::vector<std::string> path;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    path.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return path;
}

}  // namespace

// Walks one level per call: for "a.b" it finds or makes namespace a at index 0 and adds the plugin
// as b at index 1. The caller holds this namespace's write lock, or has just created the namespace
// and shares it with no one.
template <class C>
lang::error Namespace::AddAt(const std::vector<std::string>& path, size_t at, const Plugin<C>& plugin) {
  auto& reg = RegistryOf<C>();
  const std::string& element = path[at];
  auto it = reg.find(element);
  if (at + 1 == path.size()) {
    if (it != reg.end()) return lang::Errorf("%v exists already", element);
    reg.emplace(element, plugin);
    return nullptr;
  }
  if (it != reg.end()) {
    auto* nested = std::get_if<std::shared_ptr<Namespace>>(&it->second);
    if (nested == nullptr) return lang::NewError("non-namespace plugin already registered");
    // Locks are taken from outer to inner, and the inner one is needed because lookups inside the
    // nested namespace take only its own lock.
    std::unique_lock lock((*nested)->lock_);
    return (*nested)->template AddAt<C>(path, at + 1, plugin);
  }
  auto nested = std::make_shared<Namespace>();
  if (lang::error err = nested->template AddAt<C>(path, at + 1, plugin)) return err;
  // Linked in only once its branch is complete, so a lookup cannot meet a half-built namespace.
  reg.emplace(element, std::move(nested));
  return nullptr;
}

template <class C>
lang::error Namespace::Register(std::string_view name, C constructor) {
  std::unique_lock lock(lock_);
  Plugin<C> plugin{std::string(name), Conditional(std::move(constructor))};
  // With b taken inside a, the inner error says "b exists already" and the outer text adds the
  // full name a.b.
  if (lang::error err = AddAt<C>(SplitName(name), 0, plugin)) {
    return lang::Errorf("plugin %s registration fail %v", name, err);
  }
  return nullptr;
}

lang::error Namespace::RegisterProcessor(std::string_view name, ProcessorConstructor constructor) {
  return Register<ProcessorConstructor>(name, std::move(constructor));
}

lang::error Namespace::RegisterFilter(std::string_view name, FilterConstructor constructor) {
  return Register<FilterConstructor>(name, std::move(constructor));
}

// A plugin's constructor was wrapped for `when` at registration; a nested namespace's is made on
// demand, so it is wrapped here.
template <class C>
C Namespace::ConstructorOf(const Entry<C>& entry) {
  if (const auto* plugin = std::get_if<Plugin<C>>(&entry)) return plugin->constructor;
  return Conditional(std::get<std::shared_ptr<Namespace>>(entry)->template PluginConstructor<C>());
}

// The returned function looks entries up when it is called, so ones registered after it was made
// are found too.
template <class C>
C Namespace::PluginConstructor() {
  // Namespaces are never removed, so the pointer stays valid.
  return [ns = this](const config::Config& cfg) -> decltype(std::declval<C>()(cfg)) {
    std::string first;
    for (const std::string& key : cfg.GetFields()) {
      if (key == "when") continue;
      if (!first.empty()) return lang::Fail(lang::Errorf("too many lookup modules configured (%v, %v)", first, key));
      first = key;
    }
    if (first.empty()) return lang::Fail(lang::NewError("no lookup module configured"));
    C constructor;
    {
      // Held just while the constructor is found and copied; the processor or filter is then built
      // without this lock.
      std::shared_lock lock(ns->lock_);
      auto& reg = ns->RegistryOf<C>();
      auto it = reg.find(first);
      if (it == reg.end()) return lang::Fail(lang::Errorf("unknown lookup module: %v", first));
      constructor = ConstructorOf<C>(it->second);
    }
    // For {right: {value: r}} the chosen constructor receives {value: r}.
    auto sub = cfg.Child(first, -1);
    if (!sub) return lang::Fail(sub.error());
    return constructor(*sub);
  };
}

ProcessorConstructor Namespace::ProcessorPlugin() { return PluginConstructor<ProcessorConstructor>(); }
FilterConstructor Namespace::FilterPlugin() { return PluginConstructor<FilterConstructor>(); }

std::map<std::string, ProcessorConstructor> Namespace::ProcessorConstructors() {
  std::shared_lock lock(lock_);
  std::map<std::string, ProcessorConstructor> out;
  for (const auto& [name, entry] : processorReg_) out.emplace(name, ConstructorOf<ProcessorConstructor>(entry));
  return out;
}

ProcessorConstructor Namespace::FindProcessor(std::string_view name) {
  std::shared_lock lock(lock_);
  auto it = processorReg_.find(name);
  if (it == processorReg_.end()) return nullptr;
  return ConstructorOf<ProcessorConstructor>(it->second);
}

std::vector<std::string> Namespace::ProcessorNames() {
  std::shared_lock lock(lock_);
  std::vector<std::string> names;
  names.reserve(processorReg_.size());
  // A std::map iterates in key order, which gives the sorted result.
  for (const auto& [name, entry] : processorReg_) names.push_back(name);
  return names;
}

Namespace& GlobalNamespace() {
  static Namespace ns;
  return ns;
}

void RegisterProcessorPlugin(std::string_view name, ProcessorConstructor constructor) {
  if (lang::error err = GlobalNamespace().RegisterProcessor(name, std::move(constructor))) throw lang::Panic(err);
}

}  // namespace framework::core::pipeline
