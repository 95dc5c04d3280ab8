/*
 * Moves compression onto the stackless workers while output to the destination stays on the
 * caller's thread. An operation leaves its inputs in the writer's fields, queues the writer itself
 * as the argument, and waits. The worker runs the compressor, which emits into xw_, and the caller
 * then passes those bytes on. The fields need no lock because the caller is blocked while the
 * worker uses them.
 */
#include "framework/lib/briskhttp/stackless/writer.h"

#include <cstdint>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/briskhttp/stackless/func.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::lib::briskhttp::stackless {

namespace {

namespace bytepool = ::framework::lib::bytepool;

bytepool::Pool* stacklessPool() {
  static bytepool::Pool* pool = bytepool::NewTaggedPool("briskhttp_stackless", 0, 1073741824, 100000);
  return pool;
}

// Where the compressor writes: a buffer from the "briskhttp_stackless" pool,
// taken on first need.
class xWriter final : public briskhttp::Writer {
 public:
  ~xWriter() override { Reset(); }

  // Accepts everything it is given, so the compressor meets no short write here; the real
  // destination is written later, in run.
  IOResult Write(std::string_view p) override {
    if (!bb_) bb_ = stacklessPool()->Get();
    bb_->WriteString(p);
    return {p.size(), nullptr};
  }
  // Gives the buffer back and forgets it.
  void Reset() {
    if (bb_) stacklessPool()->Put(std::move(bb_));
  }
  bool HasBytes() const { return bb_ && bb_->Len() > 0; }
  // The view points into the pooled buffer and is valid only until Reset gives that buffer back.
  std::string_view Bytes() const { return bb_ ? bb_->View() : std::string_view(); }

 private:
  bytepool::BufferPtr bb_;
};

enum class Op : int { kWrite = 0, kFlush = 1, kClose = 2, kReset = 3 };

class writer final : public Writer {
 public:
  // The compressor is made in the body because xw_ is declared after zw_ and is not yet
  // constructed when zw_ is initialised.
  writer(briskhttp::Writer* dst, const MakeWriter& make) : dstW_(dst) { zw_ = make(&xw_); }

  IOResult Write(std::string_view p) override {
    // Only a view is stored: the worker reads the caller's bytes directly, and the view is dropped
    // once run returns.
    p_ = p;
    lang::error err = run(Op::kWrite);
    p_ = {};
    // n_ is the count the compressor reported for its input, not the number of compressed bytes
    // sent.
    return {n_, std::move(err)};
  }
  lang::error Flush() override { return run(Op::kFlush); }
  lang::error Close() override { return run(Op::kClose); }
  void Reset(briskhttp::Writer* dst) override {
    // Discards output of the old stream that was never sent.
    xw_.Reset();
    if (run(Op::kReset) == ErrHighLoad()) {
      // The workers are saturated: reset the compressor here instead, so it
      // never carries the old stream's state onto the new destination.
      apply(Op::kReset);
    }
    // dstW_ changes last, so anything sent during the reset goes to the old destination and the
    // new one starts with an empty buffer.
    xw_.Reset();
    dstW_ = dst;
  }

  // The body of an operation; runs on a worker.
  void apply() { apply(op_); }

 private:
  void apply(Op op) {
    switch (op) {
      case Op::kWrite: {
        IOResult r = zw_->Write(p_);
        n_ = r.n;
        err_ = std::move(r.err);
        break;
      }
      case Op::kFlush:
        err_ = zw_->Flush();
        break;
      case Op::kClose:
        err_ = zw_->Close();
        break;
      case Op::kReset:
        zw_->Reset(&xw_);
        // Clears the old stream's error so that the new stream does not inherit it.
        err_ = nullptr;
        break;
      default:
        throw lang::Panic(lang::Sprintf("BUG: unexpected op: %d", static_cast<int>(op)));
    }
  }

  lang::error run(Op op);

  briskhttp::Writer* dstW_;
  std::unique_ptr<Writer> zw_;
  xWriter xw_;
  lang::error err_;
  size_t n_ = 0;
  std::string_view p_;
  Op op_ = Op::kWrite;
};

// One function serves every writer, so they all share one queue and one set of workers.
const Func& writerFunc() {
  static const Func f = NewFunc([](void* ctx) { static_cast<writer*>(ctx)->apply(); });
  return f;
}

lang::error writer::run(Op op) {
  op_ = op;
  // Cleared first, so a Write refused for high load reports 0 bytes.
  n_ = 0;
  if (!writerFunc()(this)) return ErrHighLoad();
  if (err_) return err_;
  if (xw_.HasBytes()) {
    // Runs on the caller's thread, so a slow destination does not hold up a worker. The buffer
    // goes back to the pool only after this write has used its view.
    IOResult r = dstW_->Write(xw_.Bytes());
    xw_.Reset();
    return r.err;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Writer> NewWriter(briskhttp::Writer* dst, const MakeWriter& make) {
  return std::make_unique<writer>(dst, make);
}

}  // namespace framework::lib::briskhttp::stackless
