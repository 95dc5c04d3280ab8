/*
 * Crawls from addresses handed to Visit, which records each one and then either fetches it on the
 * calling thread or queues it for worker threads. Both ways meet in Fetch: request handlers, a
 * limit slot, the transfer with its redirects, then the HTML handlers, which may call Visit again
 * and so drive the crawl. Slots, queue and visited set each have their own mutex, while rule and
 * handlers are read without one and must be set before the first Visit. An ending context wakes
 * every waiter.
 */
#include "quillmesh/tools/internal/crawler/crawler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/briskhttp/status.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::tools::internal::crawler {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Synchronous visits from handlers nest on the caller's stack; a chain of
// pages longer than this is not followed further.
constexpr int kMaxSyncNesting = 256;
constexpr std::string_view kDefaultUserAgent = "Mozilla/5.0 (compatible; ruvo-crawler/1.0)";

// Matches with * for any run of characters and ? for one, case-sensitively. On a mismatch it goes
// back to the latest * and lets it take one more character. With "*.example" and "a.b.example",
// the dot after "a" matches first, "b" then fails against "e", and the * grows to "a.b", after
// which the rest matches to the end.
bool GlobMatch(std::string_view glob, std::string_view text) {
  size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == text[t] || glob[g] == '?')) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

// A host is needed as well as the scheme, so a relative address such as "/about" does not pass.
bool WebScheme(const util::URL& u) { return (u.Scheme == "http" || u.Scheme == "https") && !u.Host.empty(); }

}  // namespace

const lang::error& ErrAlreadyVisited() {
  static const lang::error e = lang::NewError("URL already visited");
  return e;
}

const lang::error& ErrAddressNotAllowed() {
  static const lang::error e = lang::NewError("address not allowed");
  return e;
}

std::string Request::AbsoluteURL(std::string_view href) const {
  if (href.starts_with("#")) return "";
  auto ref = util::ParseURL(href);
  if (!ref) return "";
  util::URL abs = (base_ ? *base_ : url_).ResolveReference(*ref);
  abs.Fragment.clear();
  return abs.String();
}

std::string Element::ChildText(const htmlquery::Selector& selector) const {
  std::string out;
  for (const htmlquery::Node& n : node_.Select(selector)) out += n.Text();
  return out;
}

// A matching element that lacks the attribute is passed over and the search goes on to the next
// match.
std::string Element::ChildAttr(const htmlquery::Selector& selector, std::string_view name) const {
  for (const htmlquery::Node& n : node_.Select(selector)) {
    if (auto v = n.Attr(name)) return *v;
  }
  return "";
}

void Element::ForEach(const htmlquery::Selector& selector, const std::function<void(Element&)>& fn) const {
  for (const htmlquery::Node& n : node_.Select(selector)) {
    // The new Element refers to the same Request, which lives no longer than its visit, so a
    // handler must not keep an Element after it returns.
    Element e(request_, n);
    fn(e);
  }
}

struct Collector::State {
  lang::Context ctx;
  Settings settings;
  uint64_t cancel_id = 0;

  // Set up before the first Visit; read without a lock afterwards.
  LimitRule rule{"*", 1, lang::Duration()};
  std::vector<std::function<void(Request&)>> request_handlers;
  std::vector<std::pair<htmlquery::Selector, std::function<void(Element&)>>> html_handlers;

  std::mutex visited_mu;
  std::set<std::string> visited;

  // Limit slots: busy while a request runs, then free again at free_at.
  std::mutex slot_mu;
  std::condition_variable slot_cv;
  std::vector<Clock::time_point> free_at;
  std::vector<bool> busy;

  // Asynchronous mode.
  std::mutex queue_mu;
  std::condition_variable queue_cv;  // a job or stop for workers
  std::condition_variable idle_cv;   // the crawl went idle
  std::deque<Request> queue;
  int running = 0;
  bool stopping = false;
  std::vector<std::jthread> workers;

  int sync_nesting = 0;  // synchronous mode runs on the caller's thread only

  // Taking and dropping each mutex before notifying closes the gap between a waiter's check of the
  // context and its going to sleep. Without it the notification could fall into that gap and be
  // lost.
  void Wake() {
    { std::lock_guard l(slot_mu); }
    slot_cv.notify_all();
    { std::lock_guard l(queue_mu); }
    queue_cv.notify_all();
    idle_cv.notify_all();
  }

  // Takes a free slot, waiting for one; -1 when the context ended first.
  int Acquire() {
    std::unique_lock l(slot_mu);
    while (true) {
      if (ctx.Done()) return -1;
      auto now = Clock::now();
      // The earliest time at which an idle slot may be used again; it stays empty when every slot
      // is busy, and then only a Release or the context's end can help. If slot 0 is idle until
      // second 13 and slot 1 is busy, a request arriving at second 11 sleeps until 13 unless
      // notified sooner.
      std::optional<Clock::time_point> next;
      for (size_t i = 0; i < busy.size(); ++i) {
        if (busy[i]) continue;
        if (free_at[i] <= now) {
          busy[i] = true;
          return static_cast<int>(i);
        }
        if (!next || free_at[i] < *next) next = free_at[i];
      }
      if (next) {
        slot_cv.wait_until(l, *next);
      } else {
        slot_cv.wait(l);
      }
    }
  }

  void Release(int slot) {
    {
      std::lock_guard l(slot_mu);
      busy[static_cast<size_t>(slot)] = false;
      free_at[static_cast<size_t>(slot)] = Clock::now() + std::chrono::nanoseconds(rule.Delay.Nanoseconds());
    }
    slot_cv.notify_all();
  }

  lang::error Fetch(Request& req) {
    for (const auto& h : request_handlers) {
      h(req);
      if (req.Aborted()) return nullptr;
    }
    if (ctx.Done()) return ctx.Err();
    // A host outside the glob needs no slot and gets -2, while -1 means the context ended during
    // the wait. Redirects run under the slot taken here.
    int slot = GlobMatch(rule.DomainGlob, req.url_.Hostname()) ? Acquire() : -2;
    if (slot == -1) return ctx.Err();
    struct SlotGuard {
      State* s;
      int slot;
      void Release() {
        if (slot >= 0) s->Release(slot);
        // Marks the slot as given back, so the destructor does not release it a second time when
        // another request may already hold it.
        slot = -2;
      }
      ~SlotGuard() { Release(); }
    } guard{this, slot};

    util::URL url = req.url_;
    httputil::Response res;
    std::string body;
    std::atomic<bool> refused = false;  // outlives every transfer of this fetch
    for (int redirects = 0;; ++redirects) {
      httputil::Request hreq;
      hreq.URL = url.String();
      hreq.Context = ctx;
      hreq.Header.Set("User-Agent", settings.UserAgent.empty() ? std::string(kDefaultUserAgent) : settings.UserAgent);
      hreq.Header.Set("Accept", "*/*");
      // Cleared for each hop, so that a transport error is reported as a refused address just when
      // this hop's connection was refused.
      refused = false;
      hreq.AllowAddress = [&](std::string_view ip) {
        bool ok = AddressAllowed(ip, settings.AllowedNetworks);
        if (!ok) refused = true;
        return ok;
      };
      auto got = httputil::CurlTransport()->RoundTrip(hreq);
      if (!got) return refused ? ErrAddressNotAllowed() : got.error();
      res = std::move(*got);
      int code = res.StatusCode;
      std::string location = res.Header.Get("Location");
      if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.empty()) {
        res.Body.reset();
        // The count starts at 0, so ten redirects are followed and the eleventh redirect response
        // fails.
        if (redirects + 1 > kMaxRedirects) return lang::Errorf("stopped after %d redirects", kMaxRedirects);
        auto next = util::ParseURL(location);
        if (!next) return next.error();
        url = url.ResolveReference(*next);
        url.Fragment.clear();
        // Visit checked just the first address; a Location may lead to another scheme.
        if (!WebScheme(url)) return ErrAddressNotAllowed();
        continue;
      }
      auto read = res.ReadAtMost(kMaxBodySize);
      if (!read) return read.error();
      body = std::move(*read);
      break;
    }
    // Given back before the handlers run: in synchronous mode a handler's Visit fetches on this
    // same thread, and with one slot it would wait forever for the slot held here. Earlier returns
    // leave this to the guard's destructor.
    guard.Release();

    // Redirect statuses that were not followed, such as 304 or a 302 without a Location, also end
    // here as errors.
    if (res.StatusCode >= 203) return lang::NewError(std::string(framework::lib::briskhttp::StatusMessage(res.StatusCode)));
    req.url_ = url;
    if (lang::ToLowerASCII(res.Header.Get("Content-Type")).find("html") == std::string::npos) return nullptr;
    htmlquery::Document doc = htmlquery::Parse(body);
    static const htmlquery::Selector kBase = htmlquery::MustCompile("base[href]");
    if (htmlquery::Node base = doc.Root().SelectFirst(kBase); base.valid()) {
      // The base may itself be relative, so it is resolved against the final address. One that
      // does not parse is ignored.
      if (auto ref = util::ParseURL(*base.Attr("href"))) req.base_ = url.ResolveReference(*ref);
    }
    for (const auto& [selector, handler] : html_handlers) {
      for (const htmlquery::Node& n : doc.Root().Select(selector)) {
        if (ctx.Done()) return nullptr;
        Element e(req, n);
        handler(e);
      }
    }
    return nullptr;
  }

  // Each worker takes one job at a time and fetches it without holding the queue lock, as handlers
  // may queue more. The job counts as running until its handlers return, so links they queue are
  // in place before the crawl can look idle.
  void Work() {
    while (true) {
      std::unique_lock l(queue_mu);
      queue_cv.wait(l, [&] { return stopping || !queue.empty(); });
      // Reached with an empty queue just when stopping is set; jobs still queued at that point are
      // worked off first.
      if (queue.empty()) return;
      Request req = std::move(queue.front());
      queue.pop_front();
      ++running;
      l.unlock();
      if (!ctx.Done()) (void)Fetch(req);  // asynchronous failures are not reported
      l.lock();
      --running;
      if (ctx.Done()) queue.clear();
      if (queue.empty() && running == 0) idle_cv.notify_all();
    }
  }

  void Join() {
    {
      std::lock_guard l(queue_mu);
      stopping = true;
    }
    queue_cv.notify_all();
    // Joined without the queue lock, which the workers need in order to finish. Clearing the list
    // and the flag afterwards lets a later Visit start new workers.
    for (std::jthread& w : workers) {
      if (w.joinable()) w.join();
    }
    std::lock_guard l(queue_mu);
    workers.clear();
    stopping = false;
  }
};

Collector::Collector(lang::Context ctx, Settings settings) : state_(std::make_shared<State>()) {
  state_->ctx = std::move(ctx);
  state_->settings = std::move(settings);
  state_->free_at.assign(1, Clock::time_point());
  state_->busy.assign(1, false);
  // Held weakly, so the callback registered with the context does not keep the State alive after
  // the collector is gone.
  std::weak_ptr<State> weak = state_;
  state_->cancel_id = state_->ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->Wake();
  });
}

Collector::~Collector() {
  {
    std::lock_guard l(state_->queue_mu);
    state_->queue.clear();
  }
  // Joined before the cancel callback is removed, so an ending context can still wake a worker
  // that waits for a slot.
  state_->Join();
  state_->ctx.RemoveOnCancel(state_->cancel_id);
}

lang::error Collector::Limit(const LimitRule& rule) {
  if (rule.DomainGlob.empty()) return lang::NewError("domain glob must not be empty");
  state_->rule = rule;
  // A Parallelism below 1 counts as 1. The slots are rebuilt as free, so no request may be
  // running: its later Release would index the new, perhaps shorter, lists.
  int n = std::max(rule.Parallelism, 1);
  state_->rule.Parallelism = n;
  std::lock_guard l(state_->slot_mu);
  state_->free_at.assign(static_cast<size_t>(n), Clock::time_point());
  state_->busy.assign(static_cast<size_t>(n), false);
  return nullptr;
}

void Collector::OnRequest(std::function<void(Request&)> handler) { state_->request_handlers.push_back(std::move(handler)); }

void Collector::OnHTML(htmlquery::Selector selector, std::function<void(Element&)> handler) {
  state_->html_handlers.emplace_back(std::move(selector), std::move(handler));
}

lang::error Collector::Visit(std::string_view address) {
  auto url = util::ParseURL(address);
  if (!url) return url.error();
  if (!WebScheme(*url)) return ErrAddressNotAllowed();
  url->Fragment.clear();
  {
    std::lock_guard l(state_->visited_mu);
    // Test and insertion are one step under the lock: when two handlers find the same link at
    // once, one goes on and the other gets the error.
    if (!state_->visited.insert(url->String()).second) return ErrAlreadyVisited();
  }
  Request req(std::move(*url), 1);
  const Settings& s = state_->settings;
  if (s.MaxDepth > 0 && req.Depth() > s.MaxDepth) return lang::NewError("Max depth limit reached");
  if (!s.Async) {
    if (state_->sync_nesting >= kMaxSyncNesting) return lang::NewError("too many nested visits");
    ++state_->sync_nesting;
    lang::error err = state_->Fetch(req);
    --state_->sync_nesting;
    return err;
  }
  std::lock_guard l(state_->queue_mu);
  if (state_->ctx.Done()) return state_->ctx.Err();
  state_->queue.push_back(std::move(req));
  size_t want = static_cast<size_t>(state_->rule.Parallelism);
  while (state_->workers.size() < want) {
    // The thread shares ownership of the State that owns the thread; Join breaks this cycle by
    // clearing the workers.
    std::shared_ptr<State> st = state_;
    state_->workers.emplace_back([st] { st->Work(); });
  }
  state_->queue_cv.notify_one();
  return nullptr;
}

// In asynchronous mode a handler must not call this: its own request counts as running, so the
// wait would not end.
void Collector::Wait() {
  if (!state_->settings.Async) return;
  {
    std::unique_lock l(state_->queue_mu);
    state_->idle_cv.wait(l, [&] {
      if (state_->ctx.Done()) state_->queue.clear();
      return state_->queue.empty() && state_->running == 0;
    });
  }
  state_->Join();
}

}  // namespace quillmesh::tools::internal::crawler
