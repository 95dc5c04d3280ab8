/*
 * Tests the widget wrapper, the topic pick and the two topic handlers without a running server.
 * The wrapper tests write template files to a temporary directory, build a handler from it with
 * NewAPIHandler and compare the filled text or the panic text. The topic handler tests call the
 * methods directly with a recorder, so no router or permission check takes part, and they compare
 * each answer with what the key-value store holds. That store is registered process-wide, so the
 * fixture resets the registry before and after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/integration/api.h"

namespace modules::integration {
namespace {

namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;

// Both wrappers under a temporary configuration directory.
class WrapperFiles {
 public:
  // The directories must exist before the files are written into them. The paths come from the
  // same constants the API header declares, so a moved wrapper does not leave the tests writing to
  // an old place.
  WrapperFiles(std::string_view searchbox, std::string_view fullscreen) {
    std::filesystem::create_directories(dir_.Path("widget/searchbox"));
    std::filesystem::create_directories(dir_.Path("widget/fullscreen"));
    testing_util::WriteFile(dir_.Path(kSearchBoxWrapperPath), searchbox);
    testing_util::WriteFile(dir_.Path(kFullscreenWrapperPath), fullscreen);
  }
  std::string Dir() const { return dir_.Path(""); }

 private:
  testing_util::TempDir dir_{"ruvo_widget"};
};

TEST(WidgetWrapperTest, FillsByTypeWithTheThreeNames) {
  WrapperFiles files("box:$[[ID]]|$[[VER]]|$[[ENDPOINT]]|$[[OTHER]].", "full:$[[ID]]|$[[ENDPOINT]]");
  std::shared_ptr<APIHandler> h = NewAPIHandler(files.Dir());
  ASSERT_TRUE(h->searchBoxWrapperTemplate && h->fullscreenWrapperTemplate);
  struct Case {
    const char* type;
    const char* endpoint;
    std::string want;
  } cases[] = {
      {"searchbox", "https://ruvo.test", "box:i1|" + h->version + "|https://ruvo.test|."},
      {"", "https://ruvo.test///", "box:i1|" + h->version + "|https://ruvo.test|."},
      {"api", "", "box:i1|" + h->version + "||."},
      {"page", "https://ruvo.test/", "full:i1|https://ruvo.test"},
      {"modal", "https://ruvo.test", "full:i1|https://ruvo.test"},
      {"fullscreen", "https://ruvo.test", "full:i1|https://ruvo.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(FillWidgetWrapper(*h, c.type, "i1", c.endpoint), c.want) << c.type;
  // Values land inside script strings: a hostile identifier cannot end one.
  EXPECT_EQ(FillWidgetWrapper(*h, "page", "a\"</script>", "e"), "full:a\\\"\\u003c/script\\u003e|e");
  // A second handler made from the same files gets a version of its own, so the version does not
  // depend on the template text.
  EXPECT_NE(NewAPIHandler(files.Dir())->version, h->version);
}

TEST(WidgetWrapperTest, MissingTemplateFailsOnlyItsWidgets) {
  testing_util::TempDir empty("ruvo_widget_none");
  std::shared_ptr<APIHandler> h = NewAPIHandler(empty.Path(""));
  EXPECT_FALSE(h->searchBoxWrapperTemplate);
  EXPECT_EQ(testing_util::PanicText([&] { (void)FillWidgetWrapper(*h, "searchbox", "i", "e"); }),
            "invalid wrapper template");

  // The second text opens a placeholder and never closes it, so only the fullscreen template is
  // absent and the search box still fills.
  WrapperFiles unparsable("ok $[[ID]]", "broken $[[ID");
  h = NewAPIHandler(unparsable.Dir());
  EXPECT_EQ(FillWidgetWrapper(*h, "searchbox", "i", "e"), "ok i");
  EXPECT_EQ(testing_util::PanicText([&] { (void)FillWidgetWrapper(*h, "modal", "i", "e"); }),
            "invalid wrapper template");
}

// Lists of two and three come back in their given order, here deliberately not alphabetical, so
// that a sort or a shuffle of short lists would show.
TEST(SuggestTopicsTest, AtMostThreeShuffled) {
  EXPECT_TRUE(PickSuggestTopics({}).empty());
  EXPECT_EQ(PickSuggestTopics({"b", "a"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(PickSuggestTopics({"c", "b", "a"}), (std::vector<std::string>{"c", "b", "a"}));
  const std::vector<std::string> five{"a", "b", "c", "d", "e"};
  std::set<std::vector<std::string>> seen;
  // Five topics allow 5 * 4 * 3 = 60 ordered picks, so 200 uniform draws that all agree are
  // practically impossible.
  for (int i = 0; i < 200; i++) {
    std::vector<std::string> got = PickSuggestTopics(five);
    ASSERT_EQ(got.size(), 3u);
    // A set drops duplicates, so a size of 3 proves that no topic was picked twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 3u);
    for (const std::string& t : got) EXPECT_NE(std::find(five.begin(), five.end(), t), five.end()) << t;
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 1u);  // not one fixed pick
}

class SuggestTopicHandlerTest : public ::testing::Test {
 protected:
  SuggestTopicHandlerTest() : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()) {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
  }
  ~SuggestTopicHandlerTest() override { kv::internal::ResetForTest(); }

  // The handlers take the identifier from `ps`, which the router would otherwise fill from the
  // path. Any method other than "POST" goes to the view.
  framework::lib::httpserver::ResponseRecorder Call(const char* method, const std::string& id,
                                                    std::string_view body = {}) {
    auto r = framework::lib::httpserver::NewRequest(method, "/integration/" + id + "/chat/_suggest", body);
    framework::lib::httpserver::ResponseRecorder w;
    router::Params ps{{"id", id}};
    if (std::string_view(method) == "POST") {
      handler_.updateSuggestTopic(w, r, ps);
    } else {
      handler_.viewSuggestTopic(w, r, ps);
    }
    return w;
  }

  APIHandler handler_;
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
};

TEST_F(SuggestTopicHandlerTest, StoredValues) {
  auto w = Call("GET", "none");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "[]");

  w = Call("POST", "i1", R"(["one","two"])");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(**kv::GetValue(kSuggestTopicBucket, "i1"), R"(["one","two"])");
  w = Call("GET", "i1");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, R"(["one","two"])");

  // Written straight to the store, past the update handler, to get a value under the key that is
  // valid JSON but not a list.
  ASSERT_FALSE(kv::AddValue(kSuggestTopicBucket, "bad", R"({"not":"a list"})"));
  w = Call("GET", "bad");
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body.substr(0, 10), R"({"error":{)") << w.Body;  // an error, no list
  EXPECT_NE(w.Body.find("\"status\":500"), std::string::npos) << w.Body;

  // A missing body and a list of numbers both panic, and the last check shows that neither call
  // touched the value stored earlier.
  EXPECT_EQ(testing_util::PanicText([&] { (void)Call("POST", "i1"); }), "request body is nil");
  EXPECT_NE(testing_util::PanicText([&] { (void)Call("POST", "i1", R"([1,2])"); }), "<no panic>");
  EXPECT_EQ(**kv::GetValue(kSuggestTopicBucket, "i1"), R"(["one","two"])");
}

}  // namespace
}  // namespace modules::integration
