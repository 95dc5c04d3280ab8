/*
 * Builds and runs an ordered list of processor jobs, and wraps such a graph as the processor
 * registered under "dag". Run walks the jobs on the calling thread, hands the tasks of a parallel
 * job to threads made by Start, and counts their completions on a channel. Threads that outlast
 * Run stay in the graph's list until a later Start, Join or the destructor collects them. The job
 * list has no lock, so finish building the graph before running it.
 */
#include "framework/core/pipeline/dag.h"

#include "framework/core/lang/channel.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"

namespace framework::core::pipeline {

// NewDAGProcessor repeats the keys parallel, join and end as plain strings when it reads the
// entries from the tree, so rename them in both places.
DESCRIBE_RECORD(DAGConfig, NO_BASES,
  (Enabled,                 R"(config:"enabled")"),
  (Mode,                    R"(config:"mode")"),
  (ParallelProcessors,      R"(config:"parallel")"),
  (FirstFinishedProcessors, R"(config:"first")"),
  (AfterJoinAllProcessors,  R"(config:"join")"),
  (AfterAnyProcessors,      R"(config:"end")"));

namespace {

constexpr std::string_view kFirstWin = "first_win";

}  // namespace

pipelineDSL pipelineResult::Then() { return pipelineDSL(dag_); }

pipelineResult& pipelineResult::OnComplete(const std::vector<ProcessorPtr>& processors) {
  // The result object holds the graph, not a job, so this changes whichever job was added last,
  // and a second call replaces the list.
  if (Job* job = dag_->LastJob()) job->onComplete = processors;
  return *this;
}

pipelineResult& pipelineResult::OnFailure(ProcessorPtr processor) {
  if (Job* job = dag_->LastJob()) job->onFailure = std::move(processor);
  return *this;
}

spawnsDSL spawnsResult::Join() { return spawnsDSL(dag_); }

spawnsResult& spawnsResult::OnComplete(const std::vector<ProcessorPtr>& processors) {
  if (Job* job = dag_->LastJob()) job->onComplete = processors;
  return *this;
}

spawnsResult pipelineDSL::Spawns(const std::vector<ProcessorPtr>& processors) { return dag_->Spawns(processors); }

pipelineResult spawnsDSL::Pipeline(const std::vector<ProcessorPtr>& processors) {
  return dag_->Pipeline(processors);
}

Dag::~Dag() { Join(); }

pipelineResult Dag::Pipeline(const std::vector<ProcessorPtr>& processors) {
  jobs_.push_back(Job{.tasks = processors, .sequential = true, .mode = mode_, .onComplete = {}, .onFailure = nullptr});
  return pipelineResult(this);
}

spawnsResult Dag::Spawns(const std::vector<ProcessorPtr>& processors) {
  jobs_.push_back(Job{.tasks = processors, .sequential = false, .mode = mode_, .onComplete = {}, .onFailure = nullptr});
  return spawnsResult(this);
}

anyResult Dag::Any(const std::vector<ProcessorPtr>&) { return anyResult(this); }

Dag& Dag::Parse(const std::string&) { return *this; }

void RunAll(const std::vector<ProcessorPtr>& processors, Context* ctx) {
  // A returned error is dropped and the loop goes on, but a thrown panic leaves the loop and skips
  // the processors after it.
  for (const auto& p : processors) p->Process(ctx);
}

void Dag::Run(Context* ctx) {
  for (const Job& job : jobs_) {
    if (job.sequential) {
      RunSequential(job, ctx);
    } else {
      RunParallel(job, ctx);
    }
  }
}

void Dag::RunSequential(const Job& job, Context* ctx) {
  RunAll(job.tasks, ctx);
  RunAll(job.onComplete, ctx);
  if (job.onFailure) job.onFailure->Process(ctx);
}

void Dag::RunParallel(const Job& job, Context* ctx) {
  // Null when no shared pointer owns the context; a first_win branch could then outlive it, so
  // firstWin stays false.
  std::shared_ptr<Context> owned = ctx->weak_from_this().lock();
  const bool firstWin = job.mode == kFirstWin && owned != nullptr;
  const size_t n = job.tasks.size();
  // Has room for a message from each task, so branches that finish after a first_win job has moved
  // on do not block in Send with nobody receiving.
  auto done = std::make_shared<lang::Channel<int>>(firstWin ? 2 * n : n);
  for (const ProcessorPtr& task : job.tasks) {
    Start([task, owned, ctx, done] {
      lang::RunGuarded([&] { task->Process(owned ? owned.get() : ctx); },
                       [](const lang::Panic& p) {
                         LOG_ERRORF("error in dag processor: %v, %v", p.Recovered(), PanicText(p));
                       });
      // Sent outside the guard, so a task that panicked is counted too; otherwise the loop below
      // would wait for ever.
      done->Send(1);
    });
  }
  // With three tasks, first_win waits for one message and other modes for three. With no tasks min
  // gives 0, so the job does not wait for a message nobody sends.
  size_t wait = firstWin ? std::min<size_t>(1, n) : n;
  for (size_t i = 0; i < wait; ++i) done->Receive();
  RunAll(job.onComplete, ctx);
  if (job.onFailure) job.onFailure->Process(ctx);
}

void Dag::Start(std::function<void()> fn) {
  std::lock_guard lock(threadsLock_);
  // Threads that have ended are joined here, so a long-lived graph keeps
  // only those still running.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A thread that calls Start from inside its own fn still has a false flag here, so it does not
    // try to join itself.
    if (it->ended->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Thread{ended, std::jthread([fn = std::move(fn), ended] {
                              fn();
                              // Set last, so the join in Start, which is made under the lock, has
                              // next to nothing left to wait for.
                              ended->store(true);
                            })});
}

void Dag::RunAsync(Context* ctx, std::function<void()> callback) {
  std::shared_ptr<Context> owned = ctx->weak_from_this().lock();
  Start([this, owned, ctx, callback = std::move(callback)] {
    lang::RunGuarded(
        [&] {
          Run(owned ? owned.get() : ctx);
          if (callback) callback();
        },
        [](const lang::Panic& p) { LOG_ERRORF("error in dag: %v", PanicText(p)); });
  });
}

void Dag::Join() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(threadsLock_);
    // Taken out under the lock but joined without it: a RunAsync thread may still need the lock in
    // Start, and joining it with the lock held would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

lang::error DAGProcessor::Process(Context* ctx) {
  dag_->Run(ctx);
  LOG_DEBUG("dag finished.");
  return nullptr;
}

lang::error DAGProcessor::Release() {
  dag_->Join();
  return nullptr;
}

namespace {

// Builds the processors listed under `field`, read from the settings tree
// itself: decoding into maps drops an entry's key when its value is empty
// ("- echo: {}"), and the entry must then still name its processor. A
// failure is returned, as building the top-level chain returns it, so a bad
// definition is refused instead of ending the process.
lang::Result<std::vector<ProcessorPtr>> BuildEntries(const config::Config& cfg, std::string_view field) {
  std::vector<ProcessorPtr> out;
  // A null tree or a missing field gives an empty list, not an error, which is what makes join and
  // end optional.
  if (!cfg || !cfg.HasField(field)) return out;
  auto count = cfg.CountField(field);
  if (!count) return lang::Fail(count.error());
  for (int64_t i = 0; i < *count; ++i) {
    auto entry = cfg.Child(field, i);
    if (!entry) return lang::Fail(entry.error());
    auto p = NewProcessorFromEntry(*entry);
    if (!p) return lang::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

lang::Result<ProcessorPtr> NewDAGProcessor(const config::Config& cfg) {
  DAGConfig c;
  if (cfg) {
    if (lang::error err = cfg.Unpack(&c)) {
      return lang::Fail(lang::Errorf("failed to unpack the configuration of dag processor: %s", err));
    }
  }
  if (c.ParallelProcessors.empty()) return lang::Fail(lang::NewError("parallel is not set"));
  auto parallel = BuildEntries(cfg, "parallel");
  if (!parallel) return lang::Fail(parallel.error());
  auto joinBuilt = BuildEntries(cfg, "join");
  if (!joinBuilt) return lang::Fail(joinBuilt.error());
  auto endBuilt = BuildEntries(cfg, "end");
  if (!endBuilt) return lang::Fail(endBuilt.error());
  auto dag = std::make_unique<Dag>(c.Mode);
  spawnsResult spawns = dag->Spawns(std::move(*parallel));
  std::vector<ProcessorPtr> join = std::move(*joinBuilt);
  std::vector<ProcessorPtr> end = std::move(*endBuilt);
  // The end list closes the last job: it follows the join list when there is one, and otherwise
  // the parallel job, which under first_win means after the first branch to finish.
  if (!join.empty()) {
    pipelineResult joined = spawns.Join().Pipeline(join);
    if (!end.empty()) joined.OnComplete(end);
  } else if (!end.empty()) {
    spawns.OnComplete(end);
  }
  return std::make_shared<DAGProcessor>(std::move(c), std::move(dag));
}

void RegisterDAGProcessor() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterProcessorPlugin("dag", NewDAGProcessor); });
}

}  // namespace framework::core::pipeline
