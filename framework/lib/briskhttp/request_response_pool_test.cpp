#include "framework/lib/briskhttp/request_response_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/lib/bytepool/pool.h"

namespace framework::lib::briskhttp {
namespace {

TEST(RequestResponsePool, CountersBalanceUnderConcurrentUse) {
  RequestResponsePool pool("briskhttp_test_concurrent");
  constexpr int kThreads = 8;
  constexpr int kCycles = 10000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCycles; ++i) {
        Request* req = pool.AcquireRequestWithTag("t");
        Response* resp = pool.AcquireResponse();
        req->SetRequestURI("http://h/x");
        req->SetBody("payload");
        resp->SetStatusCode(200 + t);
        resp->AppendBody("ok");
        ASSERT_EQ(req->Tag, "t");
        ASSERT_EQ(resp->Tag, "");
        pool.ReleaseRequest(req);
        pool.ReleaseResponse(resp);
      }
    });
  }
  threads.clear();
  for (bytepool::ObjectPool* p : {&pool.requestPool(), &pool.responsePool()}) {
    EXPECT_EQ(p->Acquired(), static_cast<uint32_t>(kThreads * kCycles));
    EXPECT_EQ(p->Returned() + p->Dropped(), p->Acquired());
    EXPECT_GE(p->Allocated(), 1u);
    EXPECT_LE(p->Allocated(), p->Acquired());
  }
  // Under contention the idle queue may report itself full (a release then
  // drops its object) or empty (an acquire then makes a new one), so neither
  // count is fixed. Once the threads have ended every object made is either
  // idle or dropped, and the quiet queue hands out each idle one again
  // before a new one is made.
  bytepool::ObjectPool& requests = pool.requestPool();
  const uint32_t allocated = requests.Allocated();
  ASSERT_GE(allocated, requests.Dropped());
  const uint32_t idle = allocated - requests.Dropped();
  std::vector<Request*> all;
  for (uint32_t i = 0; i < idle; ++i) all.push_back(pool.AcquireRequest());
  EXPECT_EQ(requests.Allocated(), allocated) << "idle objects handed out again";
  all.push_back(pool.AcquireRequest());
  EXPECT_EQ(requests.Allocated(), allocated + 1) << "the idle queue is empty now";
  for (Request* r : all) {
    EXPECT_EQ(r->Body(), "") << "handed out reset";
    pool.ReleaseRequest(r);
  }
}

TEST(RequestResponsePool, TagsAndBodyBuffers) {
  RequestResponsePool pool("briskhttp_test_tags");
  Request* req = pool.AcquireRequestWithTag("a");
  EXPECT_EQ(req->Tag, "a");
  pool.ReleaseRequest(req);
  req = pool.AcquireRequest();
  EXPECT_EQ(req->Tag, "") << "a new hand-out replaces the tag";

  // Pooling on, tag "t": the buffer comes from and returns to pool "t".
  bytepool::Pool* t = bytepool::GetPool("briskhttp_test_body_t");
  const uint32_t gets = t->Acquired(), puts = t->Returned() + t->Dropped();
  req->Tag = "briskhttp_test_body_t";
  req->BodyBufferEnabled = true;
  req->SetBody("pooled body");
  EXPECT_EQ(t->Acquired(), gets + 1);
  pool.ReleaseRequest(req);
  EXPECT_EQ(t->Returned() + t->Dropped(), puts + 1);

  // Pooling on, no tag: the default request-body pool.
  req = pool.AcquireRequest();
  req->BodyBufferEnabled = true;
  bytepool::Pool* def = internal::defaultRequestBodyPool();
  const uint32_t defGets = def->Acquired();
  req->SetBody("x");
  EXPECT_EQ(def->Acquired(), defGets + 1);
  pool.ReleaseRequest(req);
  EXPECT_EQ(def->Inuse(), 0);

  // Pooling off: the buffer is an ordinary one, dropped at give-back.
  Response* resp = pool.AcquireResponse();
  bytepool::Pool* defResp = internal::defaultResponseBodyPool();
  const uint32_t respGets = defResp->Acquired();
  resp->SetBody("unpooled");
  pool.ReleaseResponse(resp);
  EXPECT_EQ(defResp->Acquired(), respGets);
}

TEST(RequestResponsePool, TheTenThousandAndFirstIdleObjectIsDropped) {
  RequestResponsePool pool("briskhttp_test_drop");
  std::vector<Request*> held;
  for (int i = 0; i < 10001; ++i) held.push_back(pool.AcquireRequest());
  for (Request* r : held) pool.ReleaseRequest(r);
  EXPECT_EQ(pool.requestPool().Returned(), 10000u);
  EXPECT_EQ(pool.requestPool().Dropped(), 1u);
}

TEST(RequestResponsePool, TwoPoolsUnderOneTagBothWork) {
  RequestResponsePool first("briskhttp_test_shared");
  RequestResponsePool second("briskhttp_test_shared");
  Response* a = first.AcquireResponse();
  Response* b = second.AcquireResponse();
  first.ReleaseResponse(a);
  second.ReleaseResponse(b);
  uint32_t registeredAcquired = 0;
  bytepool::ForEachObjectPool([&](bytepool::ObjectPool& p) {
    if (p.Tag() == "briskhttp_test_shared") registeredAcquired = p.Acquired();
  });
  EXPECT_EQ(&second.responsePool() != &first.responsePool(), true);
  EXPECT_EQ(registeredAcquired, second.responsePool().Acquired()) << "the registry shows the pool made last";
}

}  // namespace
}  // namespace framework::lib::briskhttp
