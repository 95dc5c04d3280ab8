#include "plugins/enterprise/audio/audio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/core/api/router/params.h"
#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/base64.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/testing/require_peer.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/common/app_config.h"
#include "plugins/enterprise/lib/cosyvoice/speech_standin.h"

namespace plugins::enterprise::audio {
namespace {

namespace config = ::framework::core::config;
namespace env = ::framework::core::env;
namespace global = ::framework::core::global;
namespace kv = ::framework::core::kv;
namespace lang = ::framework::core::lang;
namespace security = ::framework::core::security;
namespace testutil = ::framework::core::util::testing;

// Each test gets its own fixture object, but the environment, the KV registry and the loaded
// configuration belong to the process. SetUp therefore replaces them and TearDown clears the KV
// and configuration state, so that no test sees another's settings.
class AudioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RUVO_REQUIRE_PEER(vendor_.Ready()) << vendor_.Why();
    auto e = env::NewEnv("ruvo", "", "0.11.0", "1", "", "", "", "");
    auto sys = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    // Data files go under the temporary directory; the saved speech is later looked up through the
    // environment's data directory.
    sys->PathConfig.Data = dir_.path() + "/data";
    e->SetSystemConfig(sys);
    global::RegisterEnv(e);
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
    // Has to follow RegisterEnv, because Load takes the system config from global::Env().
    Load("");
  }
  void TearDown() override {
    kv::internal::ResetForTest();
    modules::common::internal::ResetAppConfigForTest();
    env::internal::SetLoadedConfig(config::Config(), config::SystemConfig{});
  }

  // The settings: both services on, pointing at the stand-in, plus `extra`.
  void Load(const std::string& extra) {
    // `extra` lands inside the `synthesize` mapping, so its lines need six spaces of indent and a
    // closing newline. With four spaces, a key would become a sibling of `synthesize`.
    const std::string yaml = "ruvo:\n  server:\n    endpoint: https://ruvo.test\n"
                             "service:\n  audio:\n"
                             "    synthesize:\n      token: tk\n      endpoint: " + vendor_.WS() + "\n" + extra +
                             "    transcription:\n      enabled: true\n      token: tt\n"
                             "      endpoint: " + vendor_.HTTP() + "\n"
                             "      temp_store_path: " + dir_.path() + "/uploads\n"
                             "      temp_store_url_base: files/tmp\n";
    auto tree = config::NewConfigWithYAML(yaml, "ruvo.yml");
    // A fatal assertion leaves only this function. Called from a test body, a failed Load lets the
    // test run on with the former settings.
    ASSERT_TRUE(tree.has_value()) << tree.error().Error();
    env::internal::SetLoadedConfig(*tree, *global::Env()->GetSystemConfig());
    modules::common::internal::ResetAppConfigForTest();
  }

  // A request of `user` with the body.
  static httpserver::Request As(const std::string& user, const char* method, const std::string& target,
                                const std::string& body) {
    // The user is placed straight into the request context, so no login or session is needed.
    // Login and UserID are the same string, which makes "u1" and "u2" two distinct users.
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    auto u = std::make_shared<security::UserSessionInfo>();
    u->Provider = "native";
    u->Login = user;
    u->UserID = user;
    return r.WithContext(security::AddUserToContext(r.Context(), u));
  }

  // Runs a handler as the HTTP boundary would: a raised failure answers its status.
  template <class H>
  static httpserver::ResponseRecorder Call(H handler, httpserver::Request r, router::Params ps = {}) {
    httpserver::ResponseRecorder w;
    try {
      handler(w, r, ps);
    } catch (const lang::Panic& p) {
      // -1 is no HTTP status, so a test can tell a raised failure from an error the handler wrote
      // itself. The panic's text replaces whatever body was recorded before.
      w.Code = -1;
      w.Body = p.Text();
    }
    return w;
  }

  // The continue-task texts the stand-in received.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    // Held in a named variable because the loop walks references into it.
    const lang::Value log = vendor_.Requests();
    for (const lang::Value& e : log.AsList()) {
      if (e.Find("kind")->AsString() != "message") continue;
      const lang::Value& m = *e.Find("message");
      if (m.Find("header")->Find("action")->AsString() == "continue-task") {
        out.push_back(m.Find("payload")->Find("input")->Find("text")->AsString());
      }
    }
    return out;
  }

  lib::cosyvoice::testing::SpeechStandIn vendor_;
  testutil::TempDir dir_;
};

TEST_F(AudioServiceTest, SynthesisStreamsTheVendorsFramesAsMPEG) {
  Load("      save_to_file: true\n      output_path: speech\n");
  // The punctuation and the backquoted part are cleaned away before sending, so the vendor
  // receives "Hello world" as one text.
  auto w = Call(synthesize, As("u1", "POST", "/services/audio/synthesize", R"({"content":"Hello, world! `x`"})"));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(w.SentHeader.Get("Content-Disposition"), "inline; filename=\"output.mp3\"");
  // Two audio frames, "A1:..." and "A2:...", joined in order with nothing between them.
  EXPECT_EQ(w.Body, "A1:Hello worldA2:Hello world");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Hello world"}));
  // The saved file holds the same bytes as the reply.
  std::string saved;
  // The directory is new for this test, so one file is expected. Without a file `saved` stays
  // empty and the comparison below fails.
  for (const auto& f : std::filesystem::directory_iterator(global::Env()->GetDataDir() + "/speech")) {
    saved = testutil::ReadFile(f.path().string());
  }
  EXPECT_EQ(saved, w.Body);
  // The settings' voice when the request names none; the request's otherwise.
  lang::Value log = vendor_.Requests();
  const lang::Value* run = nullptr;
  for (const lang::Value& e : log.AsList()) {
    // The first message opens the synthesis task and carries its parameters; the text follows in
    // later messages.
    if (e.Find("kind")->AsString() == "message") { run = e.Find("message"); break; }
  }
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Find("payload")->Find("parameters")->Find("voice")->AsString(), "loongbella_v2");
  EXPECT_EQ(run->Find("payload")->Find("parameters")->Find("format")->AsString(), "wav");
}

TEST_F(AudioServiceTest, SynthesisAnswers) {
  struct Row {
    const char* name;
    const char* mode;
    std::string body;
    int status;
    std::string want;  // a part of the body
  };
  const Row rows[] = {
      {"empty content", "{}", R"({"content":""})", 400, "text content is empty"},
      {"cleaned to nothing: no text, an empty success", "{}", R"({"content":"`only code`"})", 200, ""},
      {"vendor closes after start", R"({"synthesis":"close_after_started"})", R"({"content":"hi"})", 502, "error"},
      {"vendor fails the task", R"({"synthesis":"fail"})", R"({"content":"hi"})", 502, "bad voice"},
  };
  for (const Row& row : rows) {
    vendor_.SetMode(row.mode);
    auto w = Call(synthesize, As("u1", "POST", "/services/audio/synthesize", row.body));
    EXPECT_EQ(w.Code, row.status) << row.name << ": " << w.Body;
    // An empty `want` is found in every body, so such a row checks the status alone.
    EXPECT_NE(w.Body.find(row.want), std::string::npos) << row.name << ": " << w.Body;
  }
  Load("      enabled: false\n");
  auto off = Call(synthesize, As("u1", "POST", "/services/audio/synthesize", R"({"content":"hi"})"));
  EXPECT_EQ(off.Code, 500);
  EXPECT_NE(off.Body.find("service not enabled"), std::string::npos);
}

TEST_F(AudioServiceTest, TranscriptionIsSubmittedAndOnlyItsSubmitterReadsIt) {
  std::string audio = "RIFF....WAVEfmt ";
  std::string encoded;
  framework::core::lang::AppendBase64(encoded, audio);
  // The base64 text has a space on either side, and the stored file must still equal the raw
  // bytes, so outer blanks are tolerated. The request says "mp3", yet the stored name is expected
  // to end in ".wav".
  auto w = Call(transcription, As("u1", "POST", "/services/audio/transcription",
                                  R"({"type":"mp3","content":" )" + encoded + R"( "})"));
  ASSERT_EQ(w.Code, 200) << w.Body;
  auto ack = lang::json::Parse(w.Body);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Find("acknowledged")->AsBool(), true);
  const std::string taskID = ack->Find("task_id")->AsString();
  EXPECT_EQ(ack->Find("status")->AsString(), "PENDING");

  // The vendor got the upload's URL under the endpoint and the relative base.
  const lang::Value* submit = nullptr;
  const lang::Value log = vendor_.Requests();
  for (const lang::Value& e : log.AsList()) {
    // `submit` points into `log`, which therefore has to outlive it. The log was taken before the
    // task is read, so the requests of getTask are not in it.
    if (e.Find("kind")->AsString() == "rest") submit = &e;
  }
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->Find("authorization")->AsString(), "Bearer tt");
  EXPECT_EQ(submit->Find("async")->AsString(), "enable");
  auto body = lang::json::Parse(submit->Find("body")->AsString());
  ASSERT_TRUE(body.has_value());
  const std::string url = body->Find("input")->Find("file_urls")->AsList().at(0).AsString();
  EXPECT_TRUE(url.starts_with("https://ruvo.test/files/tmp/audio/")) << url;
  EXPECT_TRUE(url.ends_with(".wav")) << url;
  EXPECT_EQ(body->Find("model")->AsString(), "sensevoice-v1");
  // What follows the public base in the URL is also the path below temp_store_path:
  // ".../files/tmp/audio/x.wav" is stored as "uploads/audio/x.wav".
  const std::string stored = dir_.path() + "/uploads/" + url.substr(std::string("https://ruvo.test/files/tmp/").size());
  EXPECT_EQ(testutil::ReadFile(stored), audio);
  // Exactly mode 0640: the owner reads and writes, the group reads, others get nothing.
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);

  // The handler takes the task id from the route parameters, which the router would normally fill
  // from the path.
  router::Params ps;
  ps.push_back({"task_id", taskID});
  // The other user asks first, while the task is certainly still there, so the 404 is due to the
  // user. The owner's 200 afterwards shows that the refused read did not use the task up.
  auto other = Call(getTask, As("u2", "GET", "/services/audio/task/" + taskID, ""), ps);
  EXPECT_EQ(other.Code, 404) << other.Body;
  auto mine = Call(getTask, As("u1", "GET", "/services/audio/task/" + taskID, ""), ps);
  ASSERT_EQ(mine.Code, 200) << mine.Body;
  auto got = lang::json::Parse(mine.Body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Find("task_id")->AsString(), taskID);
  // Each entry pairs the vendor's own subtask result with the transcription document fetched for
  // it.
  const lang::Value& first = got->Find("results")->AsList().at(0);
  EXPECT_EQ(first.Find("result")->Find("subtask_status")->AsString(), "SUCCEEDED");
  EXPECT_EQ(first.Find("transcription")->Find("transcripts")->AsList().at(0).Find("text")->AsString(), "hello world");
  // The finished task's upload is gone.
  EXPECT_FALSE(std::filesystem::exists(stored));
}

TEST_F(AudioServiceTest, TranscriptionFailures) {
  // "%" is outside the base64 alphabet, so decoding stops at offset 0. The handler answers this
  // itself with 500.
  auto bad = Call(transcription, As("u1", "POST", "/services/audio/transcription", R"({"content":"%%%"})"));
  EXPECT_EQ(bad.Code, 500);
  EXPECT_NE(bad.Body.find("illegal base64 data at input byte 0"), std::string::npos) << bad.Body;

  vendor_.SetMode(R"({"rest_status":401})");
  std::string encoded;
  framework::core::lang::AppendBase64(encoded, "abc");
  auto refused = Call(transcription, As("u1", "POST", "/services/audio/transcription",
                                        R"({"content":")" + encoded + R"("})"));
  // A refusal by the vendor is raised as a panic instead of being written as a reply, hence -1
  // with the vendor's message in the text.
  EXPECT_EQ(refused.Code, -1);
  EXPECT_NE(refused.Body.find("Invalid API-key provided."), std::string::npos) << refused.Body;

  // Load resets the app config, and no handler runs before the next tree is installed, so the
  // calls below see the disabled section.
  Load("");
  auto tree = config::NewConfigWithYAML("service:\n  audio:\n    transcription:\n      enabled: false\n", "ruvo.yml");
  ASSERT_TRUE(tree.has_value());
  env::internal::SetLoadedConfig(*tree, *global::Env()->GetSystemConfig());
  router::Params ps;
  ps.push_back({"task_id", "x"});
  // Neither the body without content nor the unknown task "x" changes the answer: the switch is
  // checked before the input and before the task lookup.
  for (auto w : {Call(transcription, As("u1", "POST", "/", "{}")), Call(getTask, As("u1", "GET", "/", ""), ps)}) {
    EXPECT_EQ(w.Code, 500);
    EXPECT_NE(w.Body.find("transcription disabled"), std::string::npos) << w.Body;
  }
}

}  // namespace
}  // namespace plugins::enterprise::audio
