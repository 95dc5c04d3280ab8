#include "plugins/enterprise/lib/cosyvoice/synthesizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/require_peer.h"
#include "plugins/enterprise/lib/cosyvoice/speech_standin.h"

namespace plugins::enterprise::lib::cosyvoice {
namespace {

TEST(CosyVoiceCommands, WireFormOfTheThreeCommands) {
  auto run = generateRunTaskCmd("t1", "cosyvoice-v2", "loongbella_v2", "mp3", 16000, 0, 0, 0);
  ASSERT_TRUE(run.has_value());
  // Compares the whole text, so field order counts as well as content. Volume, rate and pitch are
  // 0 and must be absent.
  EXPECT_EQ(*run,
            R"({"header":{"action":"run-task","task_id":"t1","streaming":"duplex","event":"","attributes":null,"error":{}},)"
            R"("payload":{"task_group":"audio","task":"tts","function":"SpeechSynthesizer","model":"cosyvoice-v2",)"
            R"("parameters":{"text_type":"PlainText","voice":"loongbella_v2","format":"mp3","sample_rate":16000},)"
            R"("resources":null,"input":{"text":""}}})");
  auto loud = generateRunTaskCmd("t1", "m", "v", "wav", 8000, 50, 2, -1);
  ASSERT_TRUE(loud.has_value());
  // Non-zero values do appear, negative ones included: only zero is treated as empty.
  EXPECT_NE(loud->find(R"("sample_rate":8000,"volume":50,"rate":2,"pitch":-1})"), std::string::npos) << *loud;
  auto piece = generateContinueTaskCmd("t1", "Hello \"world\"");
  ASSERT_TRUE(piece.has_value());
  // The quotes inside the text must come out escaped, and the unused payload fields are still
  // written with their defaults.
  EXPECT_EQ(*piece,
            R"({"header":{"action":"continue-task","task_id":"t1","streaming":"duplex","event":"","attributes":null,"error":{}},)"
            R"("payload":{"task_group":"","task":"","function":"","model":"",)"
            R"("parameters":{"text_type":"","voice":"","format":"","sample_rate":0},)"
            R"("resources":null,"input":{"text":"Hello \"world\""}}})");
  auto finish = generateFinishTaskCmd("t1");
  ASSERT_TRUE(finish.has_value());
  EXPECT_NE(finish->find(R"("action":"finish-task")"), std::string::npos);
  EXPECT_NE(finish->find(R"("input":{"text":""})"), std::string::npos);
  EXPECT_EQ((Error{"InvalidParameter", "bad voice"}.Text()), "code: InvalidParameter, message: bad voice");
  EXPECT_EQ(DefaultConfig("k").WsUrl, "wss://dashscope.aliyuncs.com/api-ws/v1/inference");
}

// Collects the logger's lines.
class Lines final : public Logger {
 public:
  void Line(Level, const std::string& text) override {
    // Needed because FinishTask logs from its own thread in some tests.
    std::lock_guard lock(mu_);
    all_ += text + "\n";
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

class CosyVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_PEER(vendor_.Ready()) << vendor_.Why();
    // Bounds each test: a task that hangs ends with its context after 30 seconds.
    auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(30));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    // Empty when SetUp ended before setting it.
    if (cancel_) cancel_();
  }

  std::unique_ptr<AsyncSynthesizer> Open(std::vector<SynthesizerOption> options = {}) {
    // Added last, so it replaces a logger passed in by the test.
    options.push_back(WithLogger(lines_));
    auto s = NewClientWithConfig("key-1", vendor_.WS()).AsyncSynthesizer(ctx_, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Error());
    // Null after a failed dial, which is why callers check the pointer before going on.
    return s ? std::move(*s) : nullptr;
  }

  // Drains the results: the audio and the final error, if any.
  static std::pair<std::vector<std::string>, lang::error> Drain(const Results& results) {
    std::vector<std::string> frames;
    lang::error err;
    // Two levels are unpacked here: r is empty once the queue is closed and drained, while *r
    // holds either a frame or an error. The loop ends only on closure, so a task that neither ends
    // nor is closed would keep it waiting.
    while (auto r = results->Receive()) {
      if (!*r) {
        err = r->error();
      } else {
        frames.push_back(**r);
      }
    }
    return {frames, err};
  }

  // The actions of the messages the stand-in received, in order.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    lang::Value log = vendor_.Requests();
    if (!log.IsList()) return out;
    for (const lang::Value& e : log.AsList()) {
      const lang::Value* kind = e.Find("kind");
      // Other kinds of log entry, such as pings, are passed over, so their timing cannot disturb
      // the expected order.
      if (!kind || kind->AsString() != "message") continue;
      const lang::Value* header = e.Find("message")->Find("header");
      std::string action = header->Find("action")->AsString();
      const lang::Value* text = e.Find("message")->Find("payload")->Find("input");
      // Text pieces become, for example, "continue-task:Hello", so a comparison covers both order
      // and content.
      if (action == "continue-task" && text) action += ":" + text->Find("text")->AsString();
      out.push_back(action);
    }
    return out;
  }

  testing::SpeechStandIn vendor_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  lang::Context ctx_;
  lang::CancelFunc cancel_;
};

TEST_F(CosyVoiceTest, TaskStreamsTwoFramesPerPieceAndEndsCleanly) {
  auto synth = Open({WithSynthesizerConfig("cosyvoice-v2", "v1", "mp3", 16000, 0, 0, 0)});
  ASSERT_NE(synth, nullptr);
  auto results = synth->RunTask(ctx_);
  ASSERT_TRUE(results.has_value()) << results.error().Error();
  // Texts queued before the service answered "task-started" go out after it, in order.
  ASSERT_EQ(synth->SendText(ctx_, "Hello"), nullptr);
  ASSERT_EQ(synth->SendText(ctx_, "world"), nullptr);
  // FinishTask returns only after the receive loop has ended, so it gets its own thread while this
  // one drains. The four frames here would fit into the queue of 32, but longer audio would not.
  std::thread finisher([&] { EXPECT_EQ(synth->FinishTask(ctx_), nullptr); });
  auto [frames, err] = Drain(*results);
  // Joined before TaskID is read below, because FinishTask clears the ID on the other thread.
  finisher.join();
  EXPECT_EQ(err, nullptr) << err.Error();
  EXPECT_EQ(frames, (std::vector<std::string>{"A1:Hello", "A2:Hello", "A1:world", "A2:world"}));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"run-task", "continue-task:Hello", "continue-task:world", "finish-task"}));
  EXPECT_EQ(synth->TaskID(), "");
  lang::Value log = vendor_.Requests();
  ASSERT_TRUE(log.IsList());
  // The first log entry holds the two headers that were sent with the dial.
  EXPECT_EQ(log.AsList().front().Find("authorization")->AsString(), "bearer key-1");
  EXPECT_EQ(log.AsList().front().Find("inspection")->AsString(), "enable");

  // A finished task leaves room for another on the same connection.
  auto again = synth->RunTask(ctx_);
  ASSERT_TRUE(again.has_value()) << again.error().Error();
  ASSERT_EQ(synth->SendText(ctx_, "again"), nullptr);
  std::thread second([&] { EXPECT_EQ(synth->FinishTask(ctx_), nullptr); });
  // One piece of text gives two frames, so a count of 2 also shows that nothing from the first
  // task is left over.
  EXPECT_EQ(Drain(*again).first.size(), 2u);
  second.join();
  EXPECT_EQ(synth->Close(), nullptr);
  EXPECT_NE(lines_->All().find("closing synthesizer"), std::string::npos);
}

TEST_F(CosyVoiceTest, RunTaskTwiceFails) {
  auto synth = Open();
  ASSERT_NE(synth, nullptr);
  ASSERT_TRUE(synth->RunTask(ctx_).has_value());
  auto second = synth->RunTask(ctx_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Error(), "task already running");
  // The refused call leaves the ID alone, so the logged one is still that of the first task.
  EXPECT_NE(lines_->All().find("RunTask called but task " + synth->TaskID() + " is already running"),
            std::string::npos);
  synth->Close();
}

TEST_F(CosyVoiceTest, AServiceFailureIsTheLastResultBeforeTheQueueCloses) {
  struct Row {
    const char* mode;
    std::string want;  // the final error; empty: any
  };
  const Row rows[] = {
      {R"({"synthesis":"fail"})", "received task-failed event: code: InvalidParameter, message: bad voice"},
      {R"({"synthesis":"close_after_started"})", ""},
  };
  for (const Row& row : rows) {
    vendor_.SetMode(row.mode);
    auto synth = Open();
    ASSERT_NE(synth, nullptr);
    auto results = synth->RunTask(ctx_);
    ASSERT_TRUE(results.has_value()) << row.mode;
    // Returns without a Close, because the receive loop closes the queue itself after putting the
    // error.
    auto [frames, err] = Drain(*results);
    EXPECT_TRUE(frames.empty()) << row.mode;
    ASSERT_NE(err, nullptr) << row.mode;
    if (!row.want.empty()) {
      EXPECT_EQ(err.Error(), row.want);
    }
    synth->Close();
  }
}

TEST_F(CosyVoiceTest, FinishTaskWaitsUntilTheContextEndsWhenTheServiceNeverFinishes) {
  vendor_.SetMode(R"({"synthesis":"no_finish"})");
  auto synth = Open();
  ASSERT_NE(synth, nullptr);
  auto results = synth->RunTask(ctx_);
  ASSERT_TRUE(results.has_value());
  // Shorter than the fixture's context, so only the wait ends and the connection stays up. At 100
  // ms a step, 600 ms leaves room for several rounds and their "still waiting" lines.
  auto [short_ctx, cancel] = lang::WithTimeout(ctx_, lang::Duration::Milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  lang::error err = synth->FinishTask(short_ctx);
  cancel();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "context deadline exceeded");
  // Well under the fixture's 30 seconds, which shows that the short context ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(lines_->All().find("still waiting for task " + synth->TaskID() + "..."), std::string::npos);
  EXPECT_NE(lines_->All().find("context canceled while waiting for task"), std::string::npos);
  // Close ends the loops although nobody drained the results, and the
  // results queue closes.
  synth->Close();
  // Drain returning at all proves that the queue was closed. Only the frames are checked, so an
  // error before the closure is allowed.
  EXPECT_TRUE(Drain(*results).first.empty());
}

TEST_F(CosyVoiceTest, IdleConnectionIsPinged) {
  auto synth = Open({WithPingIntervalForTest(lang::Duration::Milliseconds(200))});
  ASSERT_NE(synth, nullptr);
  auto results = synth->RunTask(ctx_);
  ASSERT_TRUE(results.has_value());
  // At one ping every 200 ms, about four fit into 900 ms; asking for two leaves room for a slow
  // start or a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  int pings = 0;
  lang::Value log = vendor_.Requests();
  for (const lang::Value& e : log.AsList()) pings += e.Find("kind")->AsString() == "ping";
  EXPECT_GE(pings, 2);
  synth->Close();
}

TEST(CosyVoiceClient, DialFailureMakesNoSynthesizer) {
  auto synth = NewClientWithConfig("k", "ws://127.0.0.1:1/api-ws/v1/inference").AsyncSynthesizer(lang::Background());
  ASSERT_FALSE(synth.has_value());
  EXPECT_NE(synth.error().Error().find("websocket connect"), std::string::npos) << synth.error().Error();
}

}  // namespace
}  // namespace plugins::enterprise::lib::cosyvoice
