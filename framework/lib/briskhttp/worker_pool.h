// File: worker_pool.h
// workerPool: the worker threads on which the server serves its
// connections, on the framework's shared pool (lang::WorkerPool). Up to
// MaxWorkersCount threads run at once; an idle worker is reused last in,
// first out, and one idle longer than MaxIdleWorkerDuration ends. Each Serve
// call of the server owns one pool.
//
//   workerPool wp;
//   wp.WorkerFunc = [&](const ConnPtr& c) { return serveConn(c); };
//   wp.MaxWorkersCount = 256;
//   wp.Start();
//   if (!wp.Serve(conn)) refuse(conn);   // every worker busy, or no thread
//   ...
//   wp.Stop();   // idle workers end now, busy ones after their connection
//   wp.Wait();   // joins them
//
// Start, Stop and Wait come from the thread that owns the pool; Serve from
// one accept loop at a time.
#pragma once

#include <functional>
#include <memory>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/worker_pool.h"
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {

class workerPool {
 public:
  workerPool() = default;
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  // Stops a started pool and joins its threads.
  ~workerPool();

  // Serves one connection; its result errHijacked() leaves the connection
  // open, any other closes it.
  ServeHandler WorkerFunc;
  // Most worker threads at once.
  int MaxWorkersCount = 0;
  // How long a worker may stay idle; zero or less: 10 seconds.
  lang::Duration MaxIdleWorkerDuration;

  // Throws "BUG: workerPool already started" on a second call.
  void Start();
  // Throws "BUG: workerPool wasn't started" when not started. Idle workers
  // end at once, busy ones after their current connection.
  void Stop();
  // After Stop: waits until every worker has ended and joins the threads.
  void Wait();
  // Hands c to an idle worker, or to a new one while fewer than
  // MaxWorkersCount run; false when every worker is busy or the system
  // refuses a new thread (the caller still owns c).
  bool Serve(ConnPtr c);

  // Optional, for parked keep-alive connections (server_park.h): resumes
  // one and gives its connection in conn (for closing); errParked() when it
  // was parked again.
  std::function<lang::error(void* resume, ConnPtr& conn)> ResumeFunc;
  // Optional: the next parked connection ready to be resumed, or null;
  // asked after each connection before a worker goes idle.
  std::function<void*()> NextReady;
  // Optional: told when a worker's turn begins (true) and ends (false).
  std::function<void(bool busy)> Busy;
  // As Serve, for a parked connection to resume.
  bool ServeResume(void* resume);

  // Reported after each connection: ConnHijacked or ConnClosed.
  ConnStateFunc connState;

  // Worker threads alive.
  int workersCountForTest() const;

 private:
  // One worker's turn: the connection (or the parked one to resume), then
  // the parked connections whose requests are there.
  void serve(ConnPtr conn, void* resume);
  bool handOver(lang::WorkerPool::Work work);

  std::unique_ptr<lang::WorkerPool> pool_;  // made by Start
  bool stopped_ = false;
};

}  // namespace framework::lib::briskhttp
