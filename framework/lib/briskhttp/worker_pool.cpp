#include "framework/lib/briskhttp/worker_pool.h"

#include <new>
#include <thread>

#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp {

namespace {

// A hand-over waits for the worker on a single processor; elsewhere the
// accept loop leaves the connection for the worker and goes on.
bool handOverWaits() {
  static const bool waits = std::thread::hardware_concurrency() <= 1;
  return waits;
}

}  // namespace

workerPool::~workerPool() {
  if (pool_ && !stopped_) Stop();
  Wait();
}

void workerPool::Start() {
  if (pool_) throw lang::Panic("BUG: workerPool already started");
  pool_ = std::make_unique<lang::WorkerPool>(lang::WorkerPoolOptions{
      .MaxThreads = static_cast<size_t>(MaxWorkersCount > 0 ? MaxWorkersCount : 0),
      .IdleTimeout = MaxIdleWorkerDuration,
      .HandOff = handOverWaits(),
  });
}

void workerPool::Stop() {
  if (!pool_ || stopped_) throw lang::Panic("BUG: workerPool wasn't started");
  stopped_ = true;
  pool_->Stop();
}

void workerPool::Wait() {
  if (pool_) pool_->Shutdown();
}

int workerPool::workersCountForTest() const { return pool_ ? static_cast<int>(pool_->Threads()) : 0; }

bool workerPool::Serve(ConnPtr c) {
  return handOver([this, c = std::move(c)]() mutable { serve(std::move(c), nullptr); });
}

bool workerPool::ServeResume(void* resume) {
  return handOver([this, resume] { serve(nullptr, resume); });
}

bool workerPool::handOver(lang::WorkerPool::Work work) {
  // No limit in the shared pool means none here: zero workers serve nothing.
  if (!pool_ || MaxWorkersCount <= 0) return false;
  // Out of memory for a new worker is the same refusal as the system
  // refusing its thread: the caller answers or keeps the connection.
  try {
    return pool_->Submit(std::move(work)) == nullptr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void workerPool::serve(ConnPtr conn, void* resume) {
  if (Busy) Busy(true);
  for (;;) {
    lang::error err;
    if (resume != nullptr) {
      err = ResumeFunc(resume, conn);
    } else {
      err = WorkerFunc(conn);
    }
    if (err == errHijacked()) {
      if (connState) connState(conn.get(), ConnHijacked);
    } else if (err != errParked()) {
      conn->Close();
      if (connState) connState(conn.get(), ConnClosed);
    }
    conn.reset();
    // Go on with a parked connection whose request is there, if any.
    resume = NextReady ? NextReady() : nullptr;
    if (resume == nullptr) break;
  }
  if (Busy) Busy(false);
}

}  // namespace framework::lib::briskhttp
