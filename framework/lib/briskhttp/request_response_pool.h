// File: request_response_pool.h
// RequestResponsePool: tagged pools of Request and Response objects. Each
// user of the client makes one pool once and takes a request and a response
// from it per exchange; the two object pools are registered under the
// pool's tag in the framework's object-pool registry, so their counters
// show in the buffer statistics.
//
//   static RequestResponsePool pool("bulk_processor_main");
//   Request* req = pool.AcquireRequestWithTag("bulk_processing_request");
//   Response* resp = pool.AcquireResponseWithTag("bulk_processing_response");
//   ...
//   pool.ReleaseRequest(req);
//   pool.ReleaseResponse(resp);
//
// Acquire and Release may be called from many threads at once and never
// block: an empty pool makes a new object, a full one (10000 idle objects)
// drops the returned one. An object is given back exactly once and not
// touched afterwards. The pool must outlive the objects it handed out.
#pragma once

#include <string>
#include <string_view>

#include "framework/lib/briskhttp/request.h"
#include "framework/lib/briskhttp/response.h"
#include "framework/lib/bytepool/object_pool.h"

namespace framework::lib::briskhttp {

class RequestResponsePool {
 public:
  explicit RequestResponsePool(std::string tag);
  RequestResponsePool(const RequestResponsePool&) = delete;
  RequestResponsePool& operator=(const RequestResponsePool&) = delete;

  // A request whose Tag is empty.
  Request* AcquireRequest() { return AcquireRequestWithTag({}); }
  // A request whose Tag is `tag` (the body pool's name when body pooling is
  // switched on for it).
  Request* AcquireRequestWithTag(std::string_view tag);
  // Resets the request, gives a pooled body buffer back to its pool (an
  // unpooled one is dropped) and keeps the request for reuse.
  void ReleaseRequest(Request* req);

  Response* AcquireResponse() { return AcquireResponseWithTag({}); }
  Response* AcquireResponseWithTag(std::string_view tag);
  void ReleaseResponse(Response* resp);

  // The object pools, for statistics and tests.
  bytepool::ObjectPool& requestPool() { return *requestPool_; }
  bytepool::ObjectPool& responsePool() { return *responsePool_; }

 private:
  bytepool::ObjectPool* requestPool_;
  bytepool::ObjectPool* responsePool_;
};

// The process-wide pool of the tag, made on first use. For owners that are
// made again and again: a RequestResponsePool of their own would register
// two object pools for good each time.
RequestResponsePool& SharedRequestResponsePool(std::string_view tag);

// The library's own pool, tag "default_http" (client internals).
RequestResponsePool& defaultRequestResponsePool();

}  // namespace framework::lib::briskhttp
