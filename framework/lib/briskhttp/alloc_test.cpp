// Counts heap allocations on the steady paths: the test binary replaces the
// global operator new, and counting is switched on only around the loops,
// and only on the thread that runs them (threads other tests left behind,
// such as the log writer, allocate at any time).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "framework/lib/briskhttp/args.h"
#include "framework/lib/briskhttp/buffered_reader.h"
#include "framework/lib/briskhttp/header.h"
#include "framework/lib/briskhttp/cookie.h"
#include "framework/lib/briskhttp/uri.h"

namespace {
thread_local bool tCounting = false;
std::atomic<long> gAllocs{0};

void* CountedAlloc(std::size_t n) {
  if (tCounting) gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace framework::lib::briskhttp {
namespace {

// Runs fn n times with counting on; gives the number of allocations.
template <class F>
long CountAllocs(int n, F&& fn) {
  gAllocs = 0;
  tCounting = true;
  for (int i = 0; i < n; ++i) fn();
  tCounting = false;
  return gAllocs.load();
}

constexpr int kIterations = 10000;

TEST(Allocations, URIReparse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocation counts are not meaningful under ThreadSanitizer";
#endif
  URI u;
  const std::string_view host = "search-cluster-node-01.internal.example.org:9200";
  const std::string_view target = "/logs-2024.06.01/_search/../_doc/%41bc?q=user:alice&size=10&from=20#frag";
  auto once = [&] {
    ASSERT_FALSE(u.Parse(host, target));
    ASSERT_EQ(u.Path(), "/logs-2024.06.01/_doc/Abc");
    ASSERT_FALSE(u.RequestURI().empty());
    ASSERT_EQ(u.QueryArgs().Peek("size"), "10");
  };
  once();
  once();
  const long allocs = CountAllocs(kIterations, once);
  // At most the host after each reset; the double-buffered host needs none.
  EXPECT_LE(allocs, kIterations);
  EXPECT_EQ(allocs, 0) << "steady-state URI parsing allocated";
}

TEST(Allocations, ArgsParseAndEncode) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocation counts are not meaningful under ThreadSanitizer";
#endif
  Args a;
  std::string out;
  const std::string_view text = "query=hello+world&filter=%7B%22term%22%3A1%7D&flag&empty=&size=100&sort=ts:desc";
  auto once = [&] {
    a.ParseBytes(text);
    out.clear();
    a.AppendBytes(out);
    ASSERT_EQ(a.Len(), 6);
  };
  once();
  once();
  EXPECT_EQ(CountAllocs(kIterations, once), 0);
}

TEST(Allocations, CookieParseAndWrite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocation counts are not meaningful under ThreadSanitizer";
#endif
  Cookie c;
  const std::string_view text = "session-identifier=0123456789abcdef0123456789abcdef; Max-Age=3600; Path=/docs/section; "
                                "Domain=example.org; HttpOnly; Secure; SameSite=Lax";
  auto once = [&] {
    ASSERT_FALSE(c.ParseBytes(text));
    ASSERT_FALSE(c.Bytes().empty());
  };
  once();
  EXPECT_EQ(CountAllocs(kIterations, once), 0);
}

// Gives the same bytes again after each Rewind.
class RepeatReader : public Reader {
 public:
  explicit RepeatReader(std::string_view s) : s_(s) {}
  void Rewind() { pos_ = 0; }
  IOResult Read(std::span<char> p) override {
    if (pos_ >= s_.size()) return {0, ErrEOF()};
    const size_t n = std::min(p.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

TEST(Allocations, ResponseHeaderReadAndWrite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocation counts are not meaningful under ThreadSanitizer";
#endif
  RepeatReader src(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 1234\r\n"
      "X-Elastic-Product: Elasticsearch\r\nWarning: 299 Elasticsearch-8.0 \"this request accesses system indices\"\r\n"
      "Set-Cookie: session=abcdef0123456789; path=/\r\n\r\n{}");
  BufferedReader br(&src, 4096);
  ResponseHeader h;
  std::string out;
  auto once = [&] {
    src.Rewind();
    br.Reset(&src);
    ASSERT_FALSE(h.Read(br));
    ASSERT_EQ(h.ContentLength(), 1234);
    ASSERT_EQ(h.Peek("x-elastic-product"), "Elasticsearch");
    out.clear();
    h.AppendBytes(out);
  };
  once();
  once();
  EXPECT_EQ(CountAllocs(kIterations, once), 0);
}

TEST(Allocations, RequestHeaderReadAndWrite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocation counts are not meaningful under ThreadSanitizer";
#endif
  RepeatReader src(
      "POST /_bulk?refresh=false HTTP/1.1\r\nHost: es-node-01.internal:9200\r\nUser-Agent: ruvo-bulk-indexer\r\n"
      "Content-Type: application/x-ndjson\r\nContent-Length: 52431\r\nAuthorization: Basic ZWxhc3RpYzpjaGFuZ2VtZQ==\r\n"
      "Accept-Encoding: gzip\r\n\r\n");
  BufferedReader br(&src, 4096);
  RequestHeader h;
  std::string out;
  auto once = [&] {
    src.Rewind();
    br.Reset(&src);
    ASSERT_FALSE(h.Read(br));
    ASSERT_TRUE(h.HasAcceptEncoding("gzip"));
    h.Set("X-Opaque-Id", "request-0000000001");
    out.clear();
    h.AppendBytes(out);
  };
  once();
  once();
  EXPECT_EQ(CountAllocs(kIterations, once), 0);
}

}  // namespace
}  // namespace framework::lib::briskhttp
