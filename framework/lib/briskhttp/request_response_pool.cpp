/*
 * Lends out Request and Response objects from two object pools and takes them back. While an
 * object is out, the handle that owns it is stored inside the object itself, so callers deal only
 * in raw pointers. Release cleans the object, returns its body buffer and moves the handle back
 * into the pool.
 */
#include "framework/lib/briskhttp/request_response_pool.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace framework::lib::briskhttp {

namespace {

constexpr int64_t kMaxIdle = 10000;
constexpr int64_t kMaxBytes = 1073741824;

}  // namespace

RequestResponsePool::RequestResponsePool(std::string tag)
    : requestPool_(bytepool::NewObjectPool(tag, [] { return std::static_pointer_cast<void>(std::make_shared<Request>()); },
                                           nullptr, kMaxIdle, kMaxBytes)),
      responsePool_(bytepool::NewObjectPool(tag, [] { return std::static_pointer_cast<void>(std::make_shared<Response>()); },
                                            nullptr, kMaxIdle, kMaxBytes)) {}

Request* RequestResponsePool::AcquireRequestWithTag(std::string_view tag) {
  bytepool::ObjectPool::Object obj = requestPool_->Get();
  auto* req = static_cast<Request*>(obj.get());
  req->Tag.assign(tag);
  // The handle moves into the object it owns, which keeps the object alive after this function
  // returns. Without it the raw pointer would dangle.
  req->poolHandle_ = std::move(obj);
  return req;
}

void RequestResponsePool::ReleaseRequest(Request* req) {
  if (req == nullptr) return;
  req->Reset();
  req->giveBackBodyBuffer();
  requestPool_->Put(std::move(req->poolHandle_));
}

Response* RequestResponsePool::AcquireResponseWithTag(std::string_view tag) {
  bytepool::ObjectPool::Object obj = responsePool_->Get();
  auto* resp = static_cast<Response*>(obj.get());
  resp->Tag.assign(tag);
  resp->poolHandle_ = std::move(obj);
  return resp;
}

void RequestResponsePool::ReleaseResponse(Response* resp) {
  if (resp == nullptr) return;
  resp->Reset();
  resp->giveBackBodyBuffer();
  responsePool_->Put(std::move(resp->poolHandle_));
}

RequestResponsePool& SharedRequestResponsePool(std::string_view tag) {
  static std::mutex mu;
  static auto* pools = new std::map<std::string, std::unique_ptr<RequestResponsePool>, std::less<>>();
  // Lookup and insertion share one lock, so two threads asking for a new tag get the same pool.
  // Entries are never erased and the map is never destroyed, so returned references stay valid
  // through process exit.
  std::lock_guard lock(mu);
  auto it = pools->find(tag);
  if (it == pools->end()) {
    it = pools->emplace(std::string(tag), std::make_unique<RequestResponsePool>(std::string(tag))).first;
  }
  return *it->second;
}

RequestResponsePool& defaultRequestResponsePool() {
  static auto* p = new RequestResponsePool("default_http");
  return *p;
}

}  // namespace framework::lib::briskhttp
