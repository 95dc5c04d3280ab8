#include "framework/lib/briskhttp/server.h"

#include <atomic>

namespace framework::lib::briskhttp {

lang::Context Server::doneContext() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hasDone_ ? done_ : lang::Background();
}

void Server::openDone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (hasDone_) return;
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  done_ = ctx;
  closeDone_ = cancel;
  hasDone_ = true;
}

void Server::closeDone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!hasDone_) return;
  closeDone_();
  hasDone_ = false;
  done_ = lang::Background();
  closeDone_ = nullptr;
}

uint64_t nextConnID() {
  static std::atomic<uint64_t> id{0};
  return id.fetch_add(1, std::memory_order_relaxed) + 1;
}

Server& placeholderServer() {
  static Server s;
  return s;
}

}  // namespace framework::lib::briskhttp
