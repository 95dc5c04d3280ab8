// File: runtime.h
// The HTTP library's runtime: the one owner of the library's background
// threads. Threads that run until the process ends (the stackless
// compression workers; later the client's cleaners) are started on demand
// by their users; Shutdown stops and joins all of them. Use after Shutdown
// starts them again on demand.
//
//   briskhttp::Runtime::Get().Shutdown();   // at process shutdown
//
// All functions may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace framework::lib::briskhttp {

class Runtime {
 public:
  static Runtime& Get();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Adds a function that stops and joins one kind of background thread;
  // Shutdown calls them in reverse order of registration.
  void OnShutdown(std::function<void()> stop);
  // Stops and joins every background thread of the library, after the work
  // already queued for them is done. Idempotent.
  void Shutdown();

 private:
  Runtime();
  std::mutex mu_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace framework::lib::briskhttp
