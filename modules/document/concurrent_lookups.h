// File: concurrent_lookups.h
// RunConcurrently: the engine lookups of one search that do not depend on
// each other run at the same time, each on its own pooled connection, so
// that the search waits for the slowest of them and not for their sum.
//
//   lang::Result<Rules> a;
//   IDList b;
//   RunConcurrently({[&] { a = LookUpRules(); }, [&] { b = LookUpOwn(); }});
//
// Empty functions are skipped, so a lookup that one search does not need is
// passed empty. The calling thread runs the first of the others itself and
// hands the rest to one process-wide lang::WorkerPool (256 threads at most).
// A function that no worker has started (or the pool refused) by the time
// the caller is free runs on the caller, so a busy pool makes a call
// sequential but never makes it wait for a queue, and a function may itself
// call RunConcurrently. Any thread.
#pragma once

#include <functional>
#include <initializer_list>

namespace modules::document {

// Returns once every function has returned. When functions throw, the
// exception of the first of them (in the order given) is rethrown here,
// after all have finished.
void RunConcurrently(std::initializer_list<std::function<void()>> fns);

}  // namespace modules::document
