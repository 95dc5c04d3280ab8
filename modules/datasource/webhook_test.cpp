/*
 * Tests the webhook's secret handling and seed document, then the bounded runner. The webhook
 * tests call the helpers directly, without a server or a pipeline. The first two runner tests wait
 * on a condition variable for a known state instead of sleeping, and the death test watches a
 * child process end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/core/lang/panic.h"
#include "modules/datasource/bounded_runner.h"
#include "modules/datasource/webhook.h"

namespace modules::datasource {
namespace {

TEST(WebhookTest, PresentedSecret) {
  struct {
    const char* name;
    std::string gitlab, authorization, want;
  } cases[] = {
      {"gitlab header", "s3cret", "", "s3cret"},
      {"gitlab header wins", "a", "Bearer b", "a"},
      {"bearer", "", "Bearer s3cret", "s3cret"},
      {"bearer in lower case", "", "bearer s3cret", "s3cret"},
      {"basic is not a secret", "", "Basic czNjcmV0", ""},
      {"bearer without token", "", "Bearer ", ""},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PresentedSecret(c.gitlab, c.authorization), c.want) << c.name;
}

TEST(WebhookTest, SecretMatches) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Webhook.Secret = "s3cret";
  // The wrong rows differ from the secret by letter case, a missing last character or an extra
  // one, so neither a case-blind nor a prefix comparison would pass.
  struct {
    const char* name;
    std::string presented;
    bool want;
  } cases[] = {
      {"right", "s3cret", true},
      {"wrong", "s3creT", false},
      {"prefix", "s3cre", false},
      {"longer", "s3cret2", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebhookSecretMatches(ds, c.presented), c.want) << c.name;
  // No secret is set here, so even an empty text must be refused.
  core::DataSource open;
  open.ID = "ds2";
  EXPECT_FALSE(WebhookSecretMatches(open, ""));
  EXPECT_FALSE(WebhookSecretMatches(open, "anything"));
}

TEST(WebhookTest, SeedCarriesSourceAndOwner) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Hooks";
  ds.SetOwnerID("u1");
  core::Document seed = WebhookSeed(ds);
  EXPECT_TRUE(seed.ID.empty());
  EXPECT_EQ(seed.Source.Type, "webhook");
  EXPECT_EQ(seed.Source.Name, "Hooks");
  EXPECT_EQ(seed.Source.ID, "ds1");
  EXPECT_EQ(seed.GetOwnerID(), "u1");
  EXPECT_TRUE(seed.Metadata.empty());
  EXPECT_TRUE(seed.Payload.empty());
}

TEST(BoundedRunnerTest, FullQueueRefusesAndStopEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0, ran = 0;
  // One worker and two waiting places: the blocker runs, two jobs wait and the next one is
  // refused.
  BoundedRunner runner(1, 2);
  auto blocker = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
  };
  ASSERT_TRUE(runner.TrySubmit(blocker));
  {
    // Waits until the blocker has left the queue; while still queued it would take one of the two
    // places and a later submission would fail.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  EXPECT_TRUE(runner.TrySubmit([&] { std::lock_guard l(mu); ++ran; }));
  EXPECT_TRUE(runner.TrySubmit([&] { std::lock_guard l(mu); ++ran; }));
  EXPECT_FALSE(runner.TrySubmit([] {})) << "a third waiting job exceeds the queue";
  // Stop waits for the blocker, which waits for `release`, so it needs a thread of its own.
  std::thread stopper([&] { runner.Stop(); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  // Between 1 and 3: Stop may drop the two waiting jobs, or the worker may reach them first. The
  // pool's threads have ended by now, so `ran` is read without the lock.
  EXPECT_GE(ran, 1) << "the running job ends";
  EXPECT_FALSE(runner.TrySubmit([] {}));
}

TEST(BoundedRunnerTest, ThrowingJobDoesNotEndTheWorker) {
  BoundedRunner runner(1, 4);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ASSERT_TRUE(runner.TrySubmit([] { throw std::runtime_error("boom"); }));
  // With one worker this job runs after the throwing one, so `done` shows that the queue goes on.
  // The 30 seconds only bound a failing run.
  ASSERT_TRUE(runner.TrySubmit([&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}

// The jobs run through the one guarded-run helper: in debug mode a panic is
// not swallowed but ends the process with its stack.
TEST(BoundedRunnerDeathTest, DebugModeRethrowsAJobsPanic) {
  // This style starts the test program afresh for the child, which matters when threads are in
  // play.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        framework::core::lang::SetDebugMode(true);
        BoundedRunner runner(1, 1);
        (void)runner.TrySubmit([] { throw framework::core::lang::Panic("boom in a webhook job"); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "boom in a webhook job");
}

}  // namespace
}  // namespace modules::datasource
