// File: worker_pool.h
// workerPool: the worker threads on which the server serves its
// connections. Up to MaxWorkersCount threads run at once; an idle worker is
// reused last in, first out, and one idle longer than MaxIdleWorkerDuration
// is ended by the pool's cleaning thread. Each Serve call of the server owns
// one pool.
//
//   workerPool wp;
//   wp.WorkerFunc = [&](const ConnPtr& c) { return serveConn(c); };
//   wp.MaxWorkersCount = 256;
//   wp.Start();
//   if (!wp.Serve(conn)) refuse(conn);   // every worker busy
//   ...
//   wp.Stop();   // idle workers end now, busy ones after their connection
//   wp.Wait();   // joins them
//
// Start, Stop and Wait come from the thread that owns the pool; Serve from
// one accept loop at a time. The workers, the cleaner and Serve share one
// lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/duration.h"
#include "framework/lib/briskhttp/object_pool.h"
#include "framework/lib/briskhttp/server_conn_state.h"

namespace framework::lib::briskhttp {

namespace internal {

// Threads that end on their own. Go starts one; finished threads are joined
// by the next Go or by Wait, so no thread outlives the group. Thread-safe.
class threadGroup {
 public:
  threadGroup() = default;
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;
  ~threadGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Waits until every started thread has ended, and joins them all.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace internal

// One worker's hand-over queue: the accept loop puts a connection in, the
// worker takes it; a null connection tells the worker to end.
struct workerChan {
  // A new connection, or a parked one to resume (resume set); both null:
  // end.
  struct item {
    ConnPtr conn;
    void* resume = nullptr;
  };
  workerChan();
  lang::Time lastUseTime;
  lang::Channel<item> ch;
};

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
  // MaxWorkersCount run; false when every worker is busy.
  bool Serve(ConnPtr c);

  // Optional, for parked keep-alive connections (server_park.h): resumes
  // one and gives its connection in conn (for closing); errParked() when it
  // was parked again.
  std::function<lang::error(void* resume, ConnPtr& conn)> ResumeFunc;
  // Optional: the next parked connection ready to be resumed, or null;
  // asked after each connection before a worker goes idle.
  std::function<void*()> NextReady;
  // As Serve, for a parked connection to resume.
  bool ServeResume(void* resume);

  // Reported after each connection: ConnHijacked or ConnClosed.
  ConnStateFunc connState;

  // Worker threads alive.
  int workersCountForTest();
  // Runs one cleaning pass now.
  void cleanForTest() { clean(); }

 private:
  lang::Duration idleDuration() const;
  void clean();
  void workerFunc(workerChan* ch);
  bool handOver(workerChan::item it);
  // The worker's loop; false when the pool stops it.
  bool release(workerChan* ch);

  std::mutex lock_;
  int workersCount_ = 0;
  bool mustStop_ = false;
  std::vector<workerChan*> ready_;
  // The "stop channel": set by Stop, waited on by the cleaner.
  bool started_ = false;
  bool stopped_ = false;
  std::condition_variable stopCv_;
  std::thread cleaner_;
  std::vector<workerChan*> scratch_;  // the cleaner's
  internal::ObjectPool<workerChan> workerChanPool_;
  internal::threadGroup workers_;
};

}  // namespace framework::lib::briskhttp
