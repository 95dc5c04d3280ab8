// Serving one connection: the request loop, the handler run, error answers
// and hijacking.
#include <chrono>
#include <thread>

#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/buffered_writer.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/request_ctx.h"
#include "framework/lib/briskhttp/server.h"
#include "framework/lib/briskhttp/server_time.h"

namespace framework::lib::briskhttp {

namespace stats = framework::core::stats;

namespace {

constexpr int64_t kDefaultMaxRequestBodySize = 4 * 1024 * 1024;
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n"
    "Access Forbidden.\n";

lang::Time now() { return internal::serverNow(); }
using internal::after;
using internal::coarseNow;

// The connection handed to a hijack handler: reads come from what the
// server had buffered (then the connection), everything else goes to the
// connection itself.
class hijackConn final : public Conn, public connWrapper {
 public:
  hijackConn(ConnPtr c, BufferedReader* br, bool keep) : c_(std::move(c)), br_(br), keep_(keep) {}
  IOResult Read(std::span<char> p) override { return br_ != nullptr ? br_->Read(p) : c_->Read(p); }
  IOResult Write(std::string_view p) override { return c_->Write(p); }
  // Does nothing unless the server keeps hijacked connections: it closes
  // them itself when the handler returns.
  lang::error Close() override { return keep_ ? c_->Close() : nullptr; }
  lang::error SetDeadline(lang::Time t) override { return c_->SetDeadline(t); }
  lang::error SetReadDeadline(lang::Time t) override { return c_->SetReadDeadline(t); }
  lang::error SetWriteDeadline(lang::Time t) override { return c_->SetWriteDeadline(t); }
  const AddrPtr& LocalAddr() const override { return c_->LocalAddr(); }
  const AddrPtr& RemoteAddr() const override { return c_->RemoteAddr(); }
  Conn* wrappedConn() const override { return c_.get(); }
  // The wrapped connection.
  Conn* UnsafeConn() const { return c_.get(); }
  // A kept connection reads straight from the connection once the server
  // took its reader back.
  void dropReader() { br_ = nullptr; }

 private:
  ConnPtr c_;
  BufferedReader* br_;
  const bool keep_;
};

}  // namespace

// ---- error answers -----------------------------------------------------------------------

namespace {

void defaultErrorHandler(RequestCtx* ctx, const lang::error& err) {
  if (lang::As<ErrSmallBuffer>(err) != nullptr) {
    ctx->Error("Too big request header", 431);
  } else if (lang::IsTimeout(err)) {
    ctx->Error("Request timeout", 408);
  } else {
    ctx->Error("Error when parsing request", 400);
  }
}

}  // namespace

BufferedWriter* Server::writeErrorResponse(BufferedWriter* bw, RequestCtx* ctx, std::string_view serverName,
                                           const lang::error& err) {
  if (ErrorHandler) {
    ErrorHandler(ctx, err);
  } else {
    defaultErrorHandler(ctx, err);
  }
  if (!serverName.empty()) ctx->Response.Header.SetServer(serverName);
  ctx->SetConnectionClose();
  if (bw == nullptr) bw = acquireWriter(ctx);
  ctx->Response.Write(*bw);
  ctx->Response.Reset();
  bw->Flush();
  return bw;
}

// ---- running the handler -----------------------------------------------------------------

bool Server::handleRequest(RequestCtx* ctx) {
  int64_t bodySize = ctx->Request.GetBodyLength();
  if (!(bodySize > 0 && MaxInflightRequestSize > 0)) bodySize = 0;
  if (bodySize > 0) inflightRequestSize_.fetch_add(bodySize);
  struct inflight {
    std::atomic<int64_t>& n;
    int64_t size;
    ~inflight() {
      if (size > 0) n.fetch_sub(size);
    }
  } guard{inflightRequestSize_, bodySize};
  if (lang::DebugMode()) {
    Handler(ctx);
    return false;
  }
  try {
    Handler(ctx);
    return false;
  } catch (...) {
    const lang::Panic p = lang::CurrentPanic();
    std::string msg;
    if (p.Error()) {
      msg = p.Error().Error();
    } else if (p.Recovered().IsNull() || p.Recovered().IsString()) {
      msg = p.Text();
    }
    LOG_ERROR("error on handle request,", msg);
    if (ctx->Response.GetBodyLength() == 0 && !ctx->Response.IsBodyStream()) ctx->ErrorInJSON(msg, 500);
    return true;
  }
}

// ---- hijacking ---------------------------------------------------------------------------

void Server::hijackConnHandler(RequestCtx* ctx, BufferedReader* br, ConnPtr c, std::function<void(Conn*)> h) {
  auto hjc = std::make_shared<hijackConn>(c, br, KeepHijackedConns);
  lang::RunGuarded([&] { h(hjc.get()); },
                   [](const lang::Panic& p) { LOG_ERRORF("panic in hijack handler: %v", p.Text()); });
  if (KeepHijackedConns) {
    // The handler may go on using the connection: keep the wrapper (and
    // the connection) with the server. What the reader held is dropped.
    hjc->dropReader();
    std::lock_guard lock(keptMu_);
    kept_.push_back(std::move(hjc));
  } else {
    c->Close();
  }
  if (br != nullptr) releaseReader(br);
  releaseCtx(ctx);
}

// ---- the request loop --------------------------------------------------------------------

// The state of one served connection between its requests: what lives
// across the request loop, so that a parked connection can be resumed on
// any worker. Destroying it ends the connection's serving.
struct Server::connRun {
  Server* s;
  ConnPtr cp;
  connParker* parker;
  RequestCtx* ctx = nullptr;
  BufferedReader* br = nullptr;
  BufferedWriter* bw = nullptr;
  std::string_view serverName;
  uint64_t connID = 0;
  uint64_t connRequestNum = 0;
  bool isTLS = false;
  bool hijacked = false;
  // Set while a resumed connection reads the request that woke it.
  bool resumed = false;
  int64_t maxRequestBodySize = 0;
  lang::Duration writeTimeout;
  lang::Duration previousWriteTimeout;
  lang::Duration idleTimeout;

  connRun(Server* srv, ConnPtr c, connParker* p) : s(srv), cp(std::move(c)), parker(p) {}
  // 23. On the way out.
  ~connRun() {
    if (br != nullptr) s->releaseReader(br);
    if (bw != nullptr) s->releaseWriter(bw);
    if (!hijacked && ctx != nullptr) s->releaseCtx(ctx);
    s->endServing(parker);
  }
};

void Server::endServing(connParker* parker) {
  concurrency_.fetch_sub(1);
  open_.fetch_sub(1);
  if (parker != nullptr) parker->conns.fetch_sub(1);
}

namespace {

void logServeConnPanic(const lang::Panic& p) { LOG_ERROR("error in serveConn, ", p.Text(), ",", p.Recovered()); }

// The TCP connection of a plain (not TLS) connection, looking through the
// per-address wrapper; null otherwise.
TCPConn* plainTCP(Conn* c) {
  if (auto* w = dynamic_cast<perIPConn*>(c)) c = w->wrappedConn();
  return dynamic_cast<TCPConn*>(c);
}

}  // namespace

lang::error Server::serveConn(const ConnPtr& c, connParker* parker) {
  lang::error result;
  const bool ok = lang::RunGuarded([&] { result = serveConnLoop(c, parker); }, logServeConnPanic);
  if (!ok && !result) result = lang::NewError("serveConn failed");
  if (result != errParked()) untrackConn(c.get());
  return result;
}

lang::error Server::resumeConn(connRun* run, ConnPtr& conn) {
  conn = run->cp;
  run->resumed = true;
  lang::error result;
  const bool ok = lang::RunGuarded([&] { result = runRequests(std::unique_ptr<connRun>(run)); }, logServeConnPanic);
  if (!ok && !result) result = lang::NewError("serveConn failed");
  if (result != errParked()) untrackConn(conn.get());
  return result;
}

lang::error Server::serveConnLoop(const ConnPtr& cp, connParker* parker) {
  Conn* c = cp.get();
  // open_ (and the parker's count) were counted by the caller,
  // concurrency_ counts this run; the connection's run takes them over.
  concurrency_.fetch_add(1);
  bool handedOver = false;
  struct counts {
    Server* s;
    connParker* parker;
    bool& handedOver;
    ~counts() {
      if (!handedOver) s->endServing(parker);
    }
  } countGuard{this, parker, handedOver};

  // 1. Address lists.
  if (whiteIPList_ || blackIPList_) {
    const AddrPtr& ra = c->RemoteAddr();
    const std::string ip(addrHost(ra ? ra->address : ""));
    if (lang::DebugMode()) LOG_TRACEF("check ip [%v] is permitted or denied", ip);
    const bool denied = blackIPList_ && blackIPList_->count(ip) > 0;
    const bool notPermitted = !denied && whiteIPList_ && whiteIPList_->count(ip) == 0;
    if (denied || notPermitted) {
      stats::Increment("request", {"denied"});
      c->Write(kForbidden);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      untrackConn(c);
      c->Close();
      if (lang::DebugMode()) {
        if (denied) {
          LOG_DEBUGF("ip [%v] denied", ip);
        } else {
          LOG_DEBUGF("ip [%v] not permitted", ip);
        }
      }
      return nullptr;
    }
  }

  // 2. Protocol negotiation.
  Conn* inner = c;
  if (auto* w = dynamic_cast<perIPConn*>(c)) inner = w->wrappedConn();
  if (auto* tc = dynamic_cast<TLSConn*>(inner)) {
    if (ReadTimeout.Nanoseconds() > 0) {
      if (lang::error err = c->SetReadDeadline(after(coarseNow(), ReadTimeout))) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetReadDeadline(%s): %s", ReadTimeout, err));
      }
    }
    if (WriteTimeout.Nanoseconds() > 0) {
      if (lang::error err = c->SetWriteDeadline(after(coarseNow(), WriteTimeout))) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(%s): %s", WriteTimeout, err));
      }
    }
    if (lang::error err = tc->Handshake()) return err;
    auto it = nextProtos_.find(std::string(tc->NegotiatedProtocol()));
    if (it != nextProtos_.end()) {
      if (ReadTimeout.Nanoseconds() > 0 || WriteTimeout.Nanoseconds() > 0) {
        if (lang::error err = c->SetDeadline(lang::Time{})) {
          throw lang::Panic(lang::Sprintf("BUG: error in SetDeadline(zeroTime): %v", err));
        }
      }
      return it->second(cp);
    }
  }

  // 3. Set-up.
  auto run = std::make_unique<connRun>(this, cp, parker);
  handedOver = true;
  if (!NoDefaultServerHeader) run->serverName = getServerName();
  run->connID = nextConnID();
  run->ctx = acquireCtx(c);
  run->ctx->connTime = coarseNow();
  run->isTLS = run->ctx->IsTLS();
  run->maxRequestBodySize = MaxRequestBodySize > 0 ? MaxRequestBodySize : kDefaultMaxRequestBodySize;
  run->writeTimeout = WriteTimeout;
  run->idleTimeout = IdleTimeout.Nanoseconds() > 0 ? IdleTimeout : ReadTimeout;
  return runRequests(std::move(run));
}

lang::error Server::runRequests(std::unique_ptr<connRun> run) {
  const ConnPtr& cp = run->cp;
  Conn* c = cp.get();
  RequestCtx*& ctx = run->ctx;
  BufferedReader*& br = run->br;
  BufferedWriter*& bw = run->bw;
  const std::string_view serverName = run->serverName;
  const uint64_t connID = run->connID;
  uint64_t& connRequestNum = run->connRequestNum;
  const bool isTLS = run->isTLS;
  bool& hijacked = run->hijacked;
  int64_t& maxRequestBodySize = run->maxRequestBodySize;
  lang::Duration& writeTimeout = run->writeTimeout;
  lang::Duration& previousWriteTimeout = run->previousWriteTimeout;
  const lang::Duration idleTimeout = run->idleTimeout;
  lang::error err;

  for (;;) {
    // Between two requests: nothing buffered either way, so the connection
    // can wait in the parker instead of holding this worker.
    const bool resumed = std::exchange(run->resumed, false);
    if (!resumed && connRequestNum > 0 && run->parker != nullptr && !ReduceMemoryUsage && br != nullptr &&
        br->Buffered() == 0 && (bw == nullptr || bw->Buffered() == 0) && stop_.load() == 0) {
      if (TCPConn* tcp = plainTCP(c); tcp != nullptr && tcp->Fd() >= 0) {
        const lang::Time deadline = idleTimeout.Nanoseconds() > 0 ? after(now(), idleTimeout) : lang::Time{};
        connParker* parker = run->parker;
        connRun* parked = run.release();
        if (parker->Park(parked, tcp->Fd(), deadline)) return errParked();
        run.reset(parked);
      }
    }

    // 4.
    ++connRequestNum;
    if (connRequestNum > 1 && idleTimeout.Nanoseconds() > 0) {
      if ((err = c->SetReadDeadline(after(now(), idleTimeout)))) break;
    }

    // 5. The first bytes.
    if (!ReduceMemoryUsage || br != nullptr) {
      if (br == nullptr) br = acquireReader(ctx);
      // The first request waits for its first byte here too (under
      // ReadTimeout), so that the connection counts as active, and no longer
      // as idle for Shutdown, only once its request has begun.
      if (connRequestNum == 1 && ReadTimeout.Nanoseconds() > 0) {
        if ((err = c->SetReadDeadline(after(now(), ReadTimeout)))) break;
      }
      {
        auto peeked = br->Peek(1);
        if (peeked.bytes.empty()) {
          if (peeked.err == ErrEOF()) {
            err = peeked.err;
          } else {
            err = lang::error(std::make_shared<ErrNothingRead>(peeked.err));
          }
        }
      }
    } else {
      // Reduced memory: wait for one byte holding neither buffer nor context.
      char b = 0;
      IOResult r = c->Read(std::span<char>(&b, 1));
      if (r.n != 1) {
        if (r.err) {
          err = ErrEOF();
        } else {
          throw lang::Panic("BUG: Reader must return at least one byte");
        }
      } else {
        ctx->fbr.c = c;
        ctx->fbr.ch = b;
        ctx->fbr.byteRead = false;
        br = acquireReader(ctx);
        br->Reset(&ctx->fbr);
      }
    }

    // 6.
    ctx->Request.setIsTLS(isTLS);
    ctx->Response.Header.SetNoDefaultContentType(NoDefaultContentType);
    ctx->Response.Header.SetNoDefaultDate(NoDefaultDate);
    ctx->Request.SetSecureErrorLogMessage(SecureErrorLogMessage);
    ctx->Response.SetSecureErrorLogMessage(SecureErrorLogMessage);
    ctx->Request.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);
    ctx->Response.Header.SetSecureErrorLogMessage(SecureErrorLogMessage);

    if (!err) {
      // 7.
      setState(c, ConnActive);
      if (ReadTimeout.Nanoseconds() > 0) {
        err = c->SetReadDeadline(after(now(), ReadTimeout));
      } else if (IdleTimeout.Nanoseconds() > 0 && connRequestNum > 1) {
        err = c->SetReadDeadline(lang::Time{});
      }
      if (err) break;
      if (DisableHeaderNamesNormalizing) {
        ctx->Request.Header.DisableNormalizing();
        ctx->Response.Header.DisableNormalizing();
      }

      // 8. The header; with answers pending, only from what is buffered.
      if (bw != nullptr && bw->Buffered() > 0) {
        err = ctx->Request.Header.readLoop(*br, false);
        if (err == errNeedMore()) {
          if ((err = bw->Flush())) break;
          err = ctx->Request.Header.Read(*br);
        }
      } else {
        err = ctx->Request.Header.Read(*br);
      }

      // 9.
      if (!err && HeaderReceived) {
        const RequestConfig rc = HeaderReceived(ctx->Request.Header);
        if (rc.ReadTimeout.Nanoseconds() > 0) {
          const lang::Time deadline = after(now(), rc.ReadTimeout);
          if (lang::error e = c->SetReadDeadline(deadline)) {
            throw lang::Panic(lang::Sprintf("BUG: error in SetReadDeadline(%v): %v", rc.ReadTimeout, e));
          }
        }
        maxRequestBodySize = rc.MaxRequestBodySize > 0 ? rc.MaxRequestBodySize
                             : MaxRequestBodySize > 0  ? MaxRequestBodySize
                                                       : kDefaultMaxRequestBodySize;
        writeTimeout = rc.WriteTimeout.Nanoseconds() > 0 ? rc.WriteTimeout : WriteTimeout;
      }

      // 10. The body.
      if (!err) {
        const bool preParse = !DisablePreParseMultipartForm;
        if (StreamRequestBody) {
          err = ctx->Request.readBodyStream(*br, maxRequestBodySize, GetOnly, preParse);
        } else {
          err = ctx->Request.readLimitBody(*br, maxRequestBodySize, GetOnly, preParse);
        }
      }
    }

    // 11.
    if (br != nullptr && ((ReduceMemoryUsage && br->Buffered() == 0) || err)) {
      releaseReader(br);
      br = nullptr;
    }

    // 12.
    if (err) {
      if (err == ErrEOF()) {
        err = nullptr;
      } else if (const auto* nr = lang::As<ErrNothingRead>(err); nr != nullptr) {
        if (connRequestNum > 1) {
          err = nullptr;
        } else {
          err = lang::Unwrap(err);
        }
      }
      if (err) bw = writeErrorResponse(bw, ctx, serverName, err);
      break;
    }

    // 13. "Expect: 100-continue".
    bool continueReadingRequest = true;
    if (ctx->Request.MayContinue()) {
      if (ContinueHandler && !ContinueHandler(ctx->Request.Header)) {
        if (br != nullptr) br->Reset(c);
        ctx->SetStatusCode(417);
        continueReadingRequest = false;
      } else {
        if (bw == nullptr) bw = acquireWriter(ctx);
        bw->Write("HTTP/1.1 100 Continue\r\n\r\n");
        if ((err = bw->Flush())) break;
        if (ReduceMemoryUsage) {
          releaseWriter(bw);
          bw = nullptr;
        }
        if (br == nullptr) br = acquireReader(ctx);
        const bool preParse = !DisablePreParseMultipartForm;
        if (StreamRequestBody) {
          err = ctx->Request.ContinueReadBodyStream(*br, maxRequestBodySize, preParse);
        } else {
          err = ctx->Request.ContinueReadBody(*br, maxRequestBodySize, preParse);
        }
        if ((ReduceMemoryUsage && br->Buffered() == 0) || err) {
          releaseReader(br);
          br = nullptr;
        }
        if (err) {
          bw = writeErrorResponse(bw, ctx, serverName, err);
          break;
        }
      }
    }

    // 14.
    bool connectionClose = DisableKeepalive || ctx->Request.Header.ConnectionClose();

    // 15.
    if (!serverName.empty()) ctx->Response.Header.SetServer(serverName);
    ctx->connID = connID;
    ctx->connRequestNum = connRequestNum;
    ctx->time = now();

    // 16.
    if (continueReadingRequest && handleRequest(ctx)) stats::Increment("http", {"continue_error"});

    // 17. A handler that recorded a timeout answer keeps this context.
    if (ctx->timeoutResponse != nullptr) {
      Response* tr = ctx->timeoutResponse.get();
      ctx = acquireCtx(c);
      ctx->connTime = coarseNow();
      tr->CopyTo(ctx->Response);
    }

    // 18.
    if (ctx->Request.Header.IsHead()) ctx->Response.SkipBody = true;
    HijackHandler hijackHandler = std::move(ctx->hijackHandler);
    ctx->hijackHandler = nullptr;
    const bool hijackNoResponse = ctx->hijackNoResponse && hijackHandler != nullptr;
    ctx->hijackNoResponse = false;

    // 19. Write deadline.
    if (writeTimeout.Nanoseconds() > 0) {
      if (lang::error e = c->SetWriteDeadline(after(coarseNow(), writeTimeout))) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(%s): %s", writeTimeout, e));
      }
      previousWriteTimeout = writeTimeout;
    } else if (previousWriteTimeout.Nanoseconds() > 0) {
      if (lang::error e = c->SetWriteDeadline(lang::Time{})) {
        throw lang::Panic(lang::Sprintf("BUG: error in SetWriteDeadline(zeroTime): %v", e));
      }
      previousWriteTimeout = lang::Duration();
    }

    // 20.
    connectionClose = connectionClose || (MaxRequestsPerConn > 0 && connRequestNum >= uint64_t(MaxRequestsPerConn)) ||
                      ctx->Response.Header.ConnectionClose() || (CloseOnShutdown && stop_.load() == 1);
    if (connectionClose) {
      ctx->Response.SetConnectionClose();
    } else if (!ctx->Request.Header.IsHTTP11()) {
      ctx->Response.Header.Set("Connection", "keep-alive");
    }
    if (!serverName.empty() && ctx->Response.Header.Server().empty()) ctx->Response.Header.SetServer(serverName);

    // 21. The answer.
    if (!hijackNoResponse) {
      if (bw == nullptr) bw = acquireWriter(ctx);
      if (ctx->EnrichedMetadata && !ctx->GetFlowProcess().empty()) {
        ctx->Response.Header.Set("X-Filters", ctx->GetFlowProcess());
      }
      if (ctx->timeoutResponse != nullptr) throw lang::Panic("BUG: cannot write timed out response");
      if ((err = ctx->Response.Write(*bw))) break;
      if (br == nullptr || br->Buffered() == 0 || connectionClose) {
        if ((err = bw->Flush())) break;
      }
      if (connectionClose) break;
      if (ReduceMemoryUsage && hijackHandler == nullptr) {
        // A pipelined answer still waiting in the writer goes out before
        // the writer is given back (a reset writer would drop it).
        if (bw->Buffered() > 0) {
          if ((err = bw->Flush())) break;
        }
        releaseWriter(bw);
        bw = nullptr;
      }
    }

    // 22.
    if (hijackHandler != nullptr) {
      if (bw != nullptr) {
        if ((err = bw->Flush())) break;
        releaseWriter(bw);
        bw = nullptr;
      }
      if ((err = c->SetDeadline(lang::Time{}))) break;
      RequestCtx* hctx = ctx;
      // Without a thread for its handler the connection ends here instead.
      if ((err = hijackThreads_.Submit([this, hctx, heldReader = br, keep = cp, h = std::move(hijackHandler)] {
            hijackConnHandler(hctx, heldReader, keep, h);
          }))) {
        break;
      }
      br = nullptr;
      hijacked = true;
      return errHijacked();
    }
    if (TraceHandler) {
      ctx->Resume();
      TraceHandler(ctx);
    }
    setState(c, ConnIdle);
    ctx->resetKeepConn();
    if (stop_.load() == 1) break;
  }
  return err;
}

}  // namespace framework::lib::briskhttp
