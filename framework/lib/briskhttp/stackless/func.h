// File: func.h
// Stackless functions: a function that runs on a small fixed set of worker
// threads while the calling thread waits for it. The HTTP library runs its
// compression work this way, so any number of request threads share one
// compressor per processor instead of each running its own.
//
//   static const stackless::Func compress = stackless::NewFunc([](void* ctx) {
//     static_cast<Job*>(ctx)->Run();
//   });
//   Job job{...};
//   if (!compress(&job)) return ErrHighLoad();   // queue full: nothing ran
//
// The returned function may be called from any thread. Each stackless
// function has its own work queue (2048 places per processor) and starts one
// worker per processor on its first call. While a caller waits, the worker
// alone touches the argument; the hand-over through the queue orders the two
// threads' accesses, so the argument needs no lock. A panic (or any
// exception) thrown by f on a worker is rethrown on the waiting caller's
// thread.
//
// The workers are loops on a lang::WorkerPool of the function's own; they
// run until StopWorkers (the library's runtime calls it at shutdown), and a
// later call starts them again.
#pragma once

#include <cstddef>
#include <functional>

#include "framework/core/lang/error.h"

namespace framework::lib::briskhttp::stackless {

namespace lang = ::framework::core::lang;

// Runs its function with the argument on a worker and answers true, or
// answers false at once when the work queue is full or no worker thread
// could be started (the function did not run).
using Func = std::function<bool(void* ctx)>;

// Throws the panic "BUG: f cannot be nil" when f is empty. The queue and
// the number of workers are sized by the processor count at this moment;
// the workers start on the first call.
Func NewFunc(std::function<void(void* ctx)> f);

// Stops and joins the workers of every stackless function after they have
// finished the work already queued. Safe to call at any time and more than
// once; stackless functions called afterwards start new workers.
void StopWorkers();

// The processor count setting: the number of threads that may run the
// program's code at once (the logical CPUs this process may use).
size_t ProcessorCount();

// "cannot compress data due to high load": a stackless writer operation or
// an in-memory compression found the work queue full.
const lang::error& ErrHighLoad();

namespace internal {
// NewFunc with explicit limits, for tests: `workers` threads and a queue of
// `queueCapacity` places.
Func NewFuncWithLimits(std::function<void(void* ctx)> f, size_t workers, size_t queueCapacity);
// Workers currently running across all stackless functions.
size_t RunningWorkersForTest();
}  // namespace internal

}  // namespace framework::lib::briskhttp::stackless
