/*
 * Drives the session operations through recorded replies: a test stores a value, takes the last
 * Set-Cookie line, sends its name and value back as a request's Cookie header, and reads the value
 * again. The fixture swaps the process-wide configuration, key store and key-value store for its
 * own and puts the configuration back afterwards. Sessions keep the store they made first, so a
 * change to these globals made after a session operation counts only once the sessions are reset.
 * The last test works without the fixture and calls the SecureCookie codec directly.
 */
#include "framework/core/api/session.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/api/secure_cookie.h"
#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/keystore/keystore.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::api {
namespace {

namespace httpserver = framework::lib::httpserver;
namespace testing = framework::core::util::testing;

using httpserver::Request;
using httpserver::ResponseRecorder;

constexpr std::string_view kAlpha = "OSTREL-SESSION-alpha";

// Node "alpha" with the given cookie settings, a fresh key store and an
// in-memory key-value store; sessions start again in each test.
class SessionTest : public ::testing::Test {
 protected:
  // Takes saved_ before Configure installs another configuration, so the destructor can put the
  // original back. The memory store is registered only after the key-value reset, which would
  // otherwise drop it.
  SessionTest()
      : dir_("session"), env_("KEYSTORE_PATH", dir_.path().c_str()),
        kv_(std::make_shared<locker::testing::MemoryStore>()), saved_(global::Env()->GetSystemConfig()) {
    keystore::internal::ResetForTest();
    kv::internal::ResetForTest();
    kv::Register("memory", kv_);
    Configure([](config::CookieConfig&) {});
  }
  // The members are still alive while this body runs, so the resets happen before the environment
  // variable and the directory go away.
  ~SessionTest() override {
    internal::ResetSessionsForTest();
    global::Env()->SetSystemConfig(saved_);
    kv::internal::ResetForTest();
    keystore::internal::ResetForTest();
  }

  // Each call starts from a copy of saved_, not from the previous call, so settings of an earlier
  // call are dropped and saved_ itself is never edited. The session reset comes last, so the next
  // operation builds its store from the new configuration. The key-value store is left alone, and
  // secrets already kept there stay in use.
  void Configure(const std::function<void(config::CookieConfig&)>& edit, std::string node = "alpha") {
    auto cfg = std::make_shared<config::SystemConfig>(saved_ ? *saved_ : config::SystemConfig{});
    cfg->NodeConfig.ID = std::move(node);
    edit(cfg->WebAppConfig.Cookie);
    global::Env()->SetSystemConfig(cfg);
    internal::ResetSessionsForTest();
  }

  static std::vector<std::string> SetCookies(ResponseRecorder& w) { return w.Header().Values("Set-Cookie"); }

  // A request carrying the "name=value" pair of a Set-Cookie line.
  static Request WithCookie(const std::string& setCookie) {
    Request r;
    // Cuts the attributes off: "a=b; Path=/" becomes "a=b". Without a semicolon find gives npos
    // and the whole line is kept.
    r.Header.Set("Cookie", setCookie.substr(0, setCookie.find(';')));
    return r;
  }

  static std::string Set(const Request& r, const std::string& key, const std::string& value, bool fresh = false) {
    ResponseRecorder w;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and work only in
    // void functions.
    EXPECT_TRUE(ForceSetSession(w, r, key, lang::Value(value), fresh));
    auto lines = SetCookies(w);
    // When a session is replaced, the reply holds an expiring line first and the new cookie after
    // it, so the last line is the live one.
    return lines.empty() ? std::string() : lines.back();
  }

  static std::pair<bool, lang::Value> Get(const Request& r, const std::string& key,
                                          std::vector<std::string>* replies = nullptr) {
    ResponseRecorder w;
    auto got = GetSession(w, r, key);
    // Reading can write cookies too, when it replaces a corrupted session or clears those of other
    // nodes.
    if (replies) *replies = SetCookies(w);
    return got;
  }

  // The order of declaration matters: dir_ must be built before env_, which takes its path, and is
  // destroyed after it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<locker::testing::MemoryStore> kv_;
  std::shared_ptr<config::SystemConfig> saved_;
};

TEST_F(SessionTest, ValueRoundTripsAndSurvivesRestart) {
  const std::string cookie = Set(Request(), "user", "ann-the-user");
  EXPECT_TRUE(cookie.starts_with(std::string(kAlpha) + "=")) << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << "max_age 0 writes none: " << cookie;
  EXPECT_EQ(cookie.find("ann-the-user"), std::string::npos) << "the value is encrypted";

  auto [found, value] = Get(WithCookie(cookie), "user");
  EXPECT_TRUE(found);
  EXPECT_EQ(value.AsString(), "ann-the-user");
  EXPECT_FALSE(Get(WithCookie(cookie), "other").first);

  // Both secrets are kept sealed, not as their 32 clear characters.
  for (const char* key : {"AuthSecret", "EncryptSecret"}) {
    auto kept = kv_->GetValue("cookiestore_alpha", key);
    // Two checks are needed: the first says that the read succeeded, the second that the key has a
    // value. Only then may **kept be read.
    ASSERT_TRUE(kept && *kept) << key;
    EXPECT_TRUE((*kept)->starts_with("aes-gcm:")) << key << ": " << **kept;
  }

  internal::ResetSessionsForTest();  // a new process: secrets read back
  // This passes only if the new store loads the same two secrets; newly generated ones could not
  // decode the cookie.
  EXPECT_EQ(Get(WithCookie(cookie), "user").second.AsString(), "ann-the-user");

  // A second value joins the first in the same session.
  const std::string both = Set(WithCookie(cookie), "role", "admin");
  EXPECT_EQ(Get(WithCookie(both), "user").second.AsString(), "ann-the-user");
  EXPECT_EQ(Get(WithCookie(both), "role").second.AsString(), "admin");
}

TEST_F(SessionTest, ForeignSecretsResetTheSession) {
  const std::string cookie = Set(Request(), "user", "ann");
  kv::internal::ResetForTest();
  kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
  internal::ResetSessionsForTest();  // the key-value store was emptied: new secrets

  auto logs = testing::LogCapture::Install();
  std::vector<std::string> replies;
  EXPECT_FALSE(Get(WithCookie(cookie), "user", &replies).first);
  // The order matters: a browser applies the lines in turn, so an expiring line after the new
  // cookie of the same name would delete it.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].starts_with(std::string(kAlpha) + "=;")) << replies[0];
  EXPECT_NE(replies[0].find("Max-Age=0"), std::string::npos) << replies[0];
  EXPECT_TRUE(replies[1].starts_with(std::string(kAlpha) + "=")) << replies[1];
  EXPECT_EQ(replies[1].find("Max-Age=0"), std::string::npos) << replies[1];
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Warn, "Session corrupted, creating new session: securecookie: the value is not valid"));

  // Setting over the corrupted cookie starts a new session too.
  const std::string next = Set(WithCookie(cookie), "role", "x");
  EXPECT_EQ(Get(WithCookie(next), "role").second.AsString(), "x");
}

TEST_F(SessionTest, FreshSessionHoldsOnlyTheNewKey) {
  const std::string old = Set(Request(), "user", "ann");
  ResponseRecorder w;
  ASSERT_TRUE(ForceSetSession(w, WithCookie(old), "state", lang::Value("s1"), true));
  auto lines = SetCookies(w);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Max-Age=0"), std::string::npos) << lines[0];
  EXPECT_EQ(Get(WithCookie(lines[1]), "state").second.AsString(), "s1");
  // The request still carried the old cookie, so a missing user shows that its values were not
  // copied into the new session.
  EXPECT_FALSE(Get(WithCookie(lines[1]), "user").first);
}

TEST_F(SessionTest, ForeignSessionCookiesClearedAtTheLimit) {
  // This node's own cookie, beta's, and padding up to the length.
  const std::string own = Set(Request(), "user", "ann");
  auto header = [&](size_t length) {
    std::string h = own.substr(0, own.find(';')) + "; OSTREL-SESSION-beta=b; pad=";
    // Pads the header to exactly the wanted length. The subtraction is unsigned, so the length
    // must not be below what h already holds, or it wraps to a huge count.
    h.append(length - h.size(), 'x');
    return h;
  };
  struct {
    size_t length;
    bool expired;
  } cases[] = {{6143, false}, {6144, true}, {8000, true}};
  // The limit is inclusive: 6143 bytes leave beta's cookie alone, 6144 expire it.
  for (const auto& c : cases) {
    Request r;
    r.Header.Set("Cookie", header(c.length));
    std::vector<std::string> replies;
    Get(r, "user", &replies);
    std::vector<std::string> beta;
    for (const auto& line : replies) {
      EXPECT_FALSE(line.starts_with(kAlpha)) << c.length << ": own cookie left alone: " << line;
      if (line.starts_with("OSTREL-SESSION-beta=")) beta.push_back(line);
    }
    ASSERT_EQ(beta.size(), c.expired ? 1u : 0u) << c.length;
    if (c.expired) {
      EXPECT_NE(beta[0].find("Path=/"), std::string::npos) << beta[0];
      EXPECT_NE(beta[0].find("Max-Age=0"), std::string::npos) << beta[0];
    }
  }
}

TEST_F(SessionTest, CookieSettings) {
  // A configured age of -1 comes out as 86400, that is 24 * 60 * 60 seconds. It does not end the
  // session, as a negative MaxAge on a Session does.
  struct {
    const char* name;
    int maxAge;
    const char* path;
    std::string want;
  } cases[] = {
      {"negative age is a day", -1, "", "; Max-Age=86400"},
      {"positive age kept", 120, "", "; Max-Age=120"},
      {"path kept", 0, "/app", "; Path=/app"},
  };
  for (const auto& c : cases) {
    Configure([&](config::CookieConfig& cc) {
      cc.MaxAge = c.maxAge;
      cc.Path = c.path;
      cc.Domain = "example.org";
      cc.Secure = true;
    });
    const std::string cookie = Set(Request(), "k", "v");
    EXPECT_NE(cookie.find(c.want), std::string::npos) << c.name << ": " << cookie;
    EXPECT_NE(cookie.find("; Domain=example.org"), std::string::npos) << c.name << ": " << cookie;
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << c.name << ": " << cookie;
  }
}

TEST_F(SessionTest, FileStoreKeepsValuesInPrivateFiles) {
  const std::string dir = dir_.path() + "/sessions";
  Configure([&](config::CookieConfig& c) {
    c.Store = "Cookie";  // letter case counts: not the cookie store
    c.StorePath = dir;
    c.MaxAge = 3600;
  });
  // Far more than the 400 characters allowed for the whole cookie line below, so the value cannot
  // be travelling in it.
  const std::string big(2000, 'a');
  const std::string cookie = Set(Request(), "user", big);
  EXPECT_LT(cookie.size(), 400u) << "only the identifier travels";
  // The test never creates this directory, so listing it also shows that the store did; the
  // iterator throws on a missing one.
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("session_")) << files[0];
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Get(WithCookie(cookie), "user").second.AsString(), big);

  ResponseRecorder w;
  EXPECT_TRUE(DestroySession(w, WithCookie(cookie)));
  ASSERT_EQ(SetCookies(w).size(), 1u);
  EXPECT_NE(SetCookies(w)[0].find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the file is deleted";
  EXPECT_FALSE(Get(WithCookie(cookie), "user").first);
}

// A file session whose cookie has no age lives with the browser: the login
// it holds is readable on the next request.
TEST_F(SessionTest, FileStoreKeepsSessionsOfCookiesWithoutAge) {
  struct {
    const char* name;
    int maxAge;
    bool wantAge;
  } cases[] = {{"no age", 0, false}, {"an hour", 3600, true}};
  for (const auto& c : cases) {
    // A directory for each case, sessions_0 and sessions_3600, so no case can find the other's
    // files.
    const std::string dir = dir_.path() + "/sessions_" + std::to_string(c.maxAge);
    Configure([&](config::CookieConfig& cc) {
      cc.Store = "file";
      cc.StorePath = dir;
      cc.MaxAge = c.maxAge;
    });
    const std::string cookie = Set(Request(), "user", "ann");
    // Max-Age=0 would make the browser delete the cookie at once, so age 0 has to leave the
    // attribute out.
    EXPECT_EQ(cookie.find("Max-Age=0"), std::string::npos) << c.name << ": " << cookie;
    EXPECT_EQ(cookie.find("Max-Age") != std::string::npos, c.wantAge) << c.name << ": " << cookie;
    auto got = Get(WithCookie(cookie), "user");
    ASSERT_TRUE(got.first) << c.name;
    EXPECT_EQ(got.second.AsString(), "ann") << c.name;
  }
}

TEST_F(SessionTest, DestroyWithoutCookieExpiresOne) {
  ResponseRecorder w;
  EXPECT_TRUE(DestroySession(w, Request()));
  auto lines = SetCookies(w);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(std::string(kAlpha) + "=;")) << lines[0];
  EXPECT_NE(lines[0].find("Max-Age=0"), std::string::npos) << lines[0];

  ResponseRecorder bad;
  Request r;
  // GetSession replaces a cookie it cannot read, while DestroySession answers false and leaves the
  // reply untouched.
  r.Header.Set("Cookie", std::string(kAlpha) + "=garbage");
  EXPECT_FALSE(DestroySession(bad, r));
  EXPECT_TRUE(SetCookies(bad).empty()) << "nothing is expired for an unreadable cookie";
}

TEST_F(SessionTest, FailuresAnswerFalseOrNotFound) {
  // An encryption secret of a wrong length fails every write and read.
  Configure([](config::CookieConfig& c) {
    c.AuthSecret = "configured-auth";
    c.EncryptSecret = "short";
  });
  ResponseRecorder w;
  EXPECT_FALSE(ForceSetSession(w, Request(), "k", lang::Value("v"), false));
  // The store began empty and this is the first operation, so an entry here could only come from
  // the configured secret.
  EXPECT_FALSE(kv_->GetValue("cookiestore_alpha", "AuthSecret").value().has_value()) << "configured secrets are not kept";

  // A too long session cannot be saved in the cookie.
  Configure([](config::CookieConfig&) {});
  ResponseRecorder big;
  // The configuration is valid again, so only the size can fail here. No partial or expiring
  // cookie may reach the reply.
  EXPECT_FALSE(ForceSetSession(big, Request(), "k", lang::Value(std::string(5000, 'a')), false));
  EXPECT_TRUE(SetCookies(big).empty());

  Configure([](config::CookieConfig&) {}, "");
  ResponseRecorder none;
  // A missing node ID is not turned into a not-found answer: the panic passes through GetSession
  // to the caller.
  try {
    GetSession(none, Request(), "k");
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "missing node ID");
  }
}

TEST_F(SessionTest, WithoutKeyValueStoreTheStoreIsMadeLater) {
  kv::internal::ResetForTest();
  ResponseRecorder w;
  try {
    ForceSetSession(w, Request(), "k", lang::Value("v"), false);
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "kv store handler is not registered");
  }
  // The sessions are deliberately not reset here: the failed first attempt must leave nothing
  // behind, so that the next operation makes the store.
  kv::Register("memory", kv_);
  EXPECT_EQ(Get(WithCookie(Set(Request(), "k", "v")), "k").second.AsString(), "v");
}

TEST_F(SessionTest, FirstUsesAtOnceShareOneStore) {
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<std::string> cookies(kThreads);
  {
    // The jthread destructors join at the end of this block, so all cookies are written before
    // they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&cookies, i] { cookies[i] = Set(Request(), "n", std::to_string(i)); });
    }
  }
  for (int i = 0; i < kThreads; i++) {
    // Had two threads made stores with different secrets, some of these cookies could not be
    // decoded by the one that remained.
    EXPECT_EQ(Get(WithCookie(cookies[i]), "n").second.AsString(), std::to_string(i)) << i;
  }
}

TEST_F(SessionTest, OldCookieIsNotFoundWithoutReset) {
  lang::FakeClock clock(lang::Now());
  const std::string cookie = Set(Request(), "user", "ann");
  clock.Advance(lang::Duration::Seconds(SecureCookie::kMaxAgeSeconds - 10));
  EXPECT_TRUE(Get(WithCookie(cookie), "user").first);
  // The cookie's age goes from 10 seconds under the limit to 10 seconds over it.
  clock.Advance(lang::Duration::Seconds(20));
  std::vector<std::string> replies;
  EXPECT_FALSE(Get(WithCookie(cookie), "user", &replies).first);
  EXPECT_TRUE(replies.empty()) << "an expired time stamp is no corruption";
}

TEST(SecureCookieTest, RefusesWhatItDidNotMake) {
  const SecureCookie codec("hash-key", std::string(32, 'k'));
  auto encoded = codec.Encode("n", "payload");
  ASSERT_TRUE(encoded) << encoded.error().Error();
  EXPECT_EQ(*codec.Decode("n", *encoded), "payload");

  std::string flipped = *encoded;
  // Always changes the character, 'A' to 'B' and any other to 'A', and keeps it a base64 letter,
  // so the refusal comes from the content and not from the alphabet.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  // Each row departs in one respect from the decode that succeeded above. All give the same
  // message, so a caller cannot tell which check failed.
  struct {
    const char* name;
    SecureCookie codec;
    std::string cookieName;
    std::string value;
  } cases[] = {
      {"other name", codec, "m", *encoded},
      {"other hash key", SecureCookie("other", std::string(32, 'k')), "n", *encoded},
      {"changed byte", codec, "n", flipped},
      {"not base64", codec, "n", "!!!"},
      {"no separators", codec, "n", "YWJj"},
  };
  for (const auto& c : cases) {
    auto got = c.codec.Decode(c.cookieName, c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Error(), "securecookie: the value is not valid") << c.name;
  }
  auto tooLong = codec.Encode("n", std::string(4000, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Error(), "securecookie: the value is too long");
  // The constructor accepts a key of the wrong length; the error shows only when the codec is
  // used.
  EXPECT_FALSE(SecureCookie("h", "short").Encode("n", "v"));
}

}  // namespace
}  // namespace framework::core::api
