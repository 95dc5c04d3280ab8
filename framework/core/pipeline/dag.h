// File: dag.h
// A small job graph (Dag) of parallel and sequential processor jobs with a
// fluent builder, and the processor "dag" built on it: processors of one
// pipeline run at the same time on the pipeline's context, then optionally
// a sequential `join` list, then the `end` list.
//
//   pipeline::Dag dag("");
//   dag.Spawns({a, b}).Join().Pipeline({c}).OnComplete({d});
//   dag.Run(ctx);   // a and b at once, then c, then d
//
// A parallel job starts one thread per task. Each thread holds the context
// and its processor by shared pointer, so a "first_win" branch that outlives
// Run never touches freed memory; a context not owned by a shared pointer
// cannot be kept alive, so a parallel job on it waits for every task
// whatever the mode. The graph keeps its threads and joins them on Join and
// when destroyed. Each task posts its completion on every way out, a panic
// included, so a job never waits for ever. Run may be called from several
// threads at once.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/pipeline/processor.h"

namespace framework::core::pipeline {

class Context;
class Dag;

struct Job {
  std::vector<ProcessorPtr> tasks;
  bool sequential = false;
  std::string mode;
  std::vector<ProcessorPtr> onComplete;
  ProcessorPtr onFailure;
};

class pipelineDSL;
class spawnsDSL;

class pipelineResult {
 public:
  explicit pipelineResult(Dag* dag) : dag_(dag) {}
  pipelineDSL Then();
  pipelineResult& OnComplete(const std::vector<ProcessorPtr>& processors);
  pipelineResult& OnFailure(ProcessorPtr processor);

 private:
  Dag* dag_;
};

class spawnsResult {
 public:
  explicit spawnsResult(Dag* dag) : dag_(dag) {}
  spawnsDSL Join();
  spawnsResult& OnComplete(const std::vector<ProcessorPtr>& processors);

 private:
  Dag* dag_;
};

class pipelineDSL {
 public:
  explicit pipelineDSL(Dag* dag) : dag_(dag) {}
  spawnsResult Spawns(const std::vector<ProcessorPtr>& processors);

 private:
  Dag* dag_;
};

class spawnsDSL {
 public:
  explicit spawnsDSL(Dag* dag) : dag_(dag) {}
  pipelineResult Pipeline(const std::vector<ProcessorPtr>& processors);

 private:
  Dag* dag_;
};

class anyResult {
 public:
  explicit anyResult(Dag* dag) : dag_(dag) {}

 private:
  [[maybe_unused]] Dag* dag_;
};

class Dag {
 public:
  explicit Dag(std::string mode) : mode_(std::move(mode)) {}
  // Join.
  ~Dag();
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;

  // Appends a sequential job.
  pipelineResult Pipeline(const std::vector<ProcessorPtr>& processors);
  // Appends a parallel job with the graph's mode.
  spawnsResult Spawns(const std::vector<ProcessorPtr>& processors);
  // Adds nothing.
  anyResult Any(const std::vector<ProcessorPtr>& processors);
  // The graph unchanged.
  Dag& Parse(const std::string& text);

  // Runs the jobs in the order added.
  void Run(Context* ctx);
  // Run on a thread of the graph, then `callback` when given; a panic there
  // is logged at error level outside debug mode.
  void RunAsync(Context* ctx, std::function<void()> callback);
  // Waits for and joins every thread the graph started.
  void Join();

  const std::vector<Job>& Jobs() const { return jobs_; }
  // The last job, or null when there is none.
  Job* LastJob() { return jobs_.empty() ? nullptr : &jobs_.back(); }

 private:
  void RunSequential(const Job& job, Context* ctx);
  void RunParallel(const Job& job, Context* ctx);
  void Start(std::function<void()> fn);

  std::string mode_;
  std::vector<Job> jobs_;

  struct Thread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex threadsLock_;
  std::list<Thread> threads_;
};

// Calls Process of every processor in order, ignoring the results.
void RunAll(const std::vector<ProcessorPtr>& processors, Context* ctx);

struct DAGConfig {
  bool Enabled = false;
  std::string Mode;
  std::vector<lang::Map> ParallelProcessors;
  std::vector<lang::Map> FirstFinishedProcessors;
  std::vector<lang::Map> AfterJoinAllProcessors;
  std::vector<lang::Map> AfterAnyProcessors;
};
DECLARE_RECORD(DAGConfig);

class DAGProcessor final : public Processor, public Releaser {
 public:
  DAGProcessor(DAGConfig cfg, std::unique_ptr<Dag> dag) : cfg_(std::move(cfg)), dag_(std::move(dag)) {}
  std::string Name() const override { return "dag"; }
  // Runs the graph; always none.
  lang::error Process(Context* ctx) override;
  // Joins the threads of the graph.
  lang::error Release() override;

 private:
  DAGConfig cfg_;
  std::unique_ptr<Dag> dag_;
};

// The constructor registered as "dag". Errors: "failed to unpack the
// configuration of dag processor: %s", "parallel is not set"; an invalid
// entry in `parallel`, `join` or `end` throws lang::Panic with its error.
lang::Result<ProcessorPtr> NewDAGProcessor(const config::Config& cfg);

// Registers "dag".
void RegisterDAGProcessor();

}  // namespace framework::core::pipeline
