/*
 * Checks the download header built from client file names, and the status and deletion routes, by
 * calling the handlers directly with a recorder in place of the web server. The fixture fills
 * in-memory stores with one file of the caller's and one of another user's, and sends each request
 * as the user "me". Since the router is bypassed, the tests pass the path parameter themselves,
 * and permission keys play no part.
 */
#include <gtest/gtest.h>

#include <memory>

#include "framework/lib/httpserver/recorder.h"
#include "modules/attachment/api.h"
#include "modules/attachment/blob_store.h"
#include "modules/attachment/memory_stores_test.h"
#include "modules/attachment/stats.h"

namespace modules::attachment {
namespace {

namespace kv = framework::core::kv;
namespace security = framework::core::security;

// The line-break case matters most: "\r\n" must become "__" in the quoted form and "%0D%0A" in the
// encoded one, or the name could start a header of its own.
TEST(ContentDispositionTest, ClientNamesAreQuotedSafely) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.png", "attachment; filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"two words.txt", "attachment; filename=\"two words.txt\"; filename*=UTF-8''two%20words.txt"},
      {"q\"uote\\.txt", "attachment; filename=\"q_uote_.txt\"; filename*=UTF-8''q%22uote%5C.txt"},
      {"line\r\nX-Evil: 1", "attachment; filename=\"line__X-Evil: 1\"; filename*=UTF-8''line%0D%0AX-Evil%3A%201"},
      {"\xc3\xa9t\xc3\xa9.pdf", "attachment; filename=\"__t__.pdf\"; filename*=UTF-8''%C3%A9t%C3%A9.pdf"},
      {"", "attachment; filename=\"\"; filename*=UTF-8''"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
}

// The status routes over a store where only owners may read records.
class StatusRouteTest : public testing::MemoryStores {
 protected:
  // Both files get a status map, so an empty answer for "theirs" shows that the read check hid it,
  // not that there was nothing to show.
  StatusRouteTest() {
    RegisterOwnerOnlyReads();
    backend_->Put("attachment", "mine", R"({"id":"mine","name":"m.txt","_system":{"owner_id":"me"}})");
    backend_->Put("attachment", "theirs", R"({"id":"theirs","name":"t.txt","_system":{"owner_id":"other"}})");
    UpdateAttachmentStats("mine", lang::Map{{"initial_parsing", lang::Value("completed")}});
    UpdateAttachmentStats("theirs", lang::Map{{"initial_parsing", lang::Value("failed")}});
  }
  // The user travels in the request's context, from which the handlers make their ORM context.
  static httpserver::Request AsMe(httpserver::Request r) {
    return r.WithContext(security::AddUserToContext(r.Context(), User("me")));
  }

  std::string One(const std::string& id) {
    httpserver::Request r = AsMe(httpserver::NewRequest("GET", "/attachment/" + id + "/status"));
    httpserver::ResponseRecorder w;
    handler_.getAttachmentStatus(w, r, router::Params{{"file_id", id}});
    EXPECT_EQ(w.Code, 200) << id;
    return w.Body;
  }
  std::string Many(std::string_view body) {
    httpserver::Request r = AsMe(httpserver::NewRequest("POST", "/attachment/_status", body));
    httpserver::ResponseRecorder w;
    handler_.batchGetAttachmentStatus(w, r, router::Params{});
    EXPECT_EQ(w.Code, 200) << body;
    return w.Body;
  }

  APIHandler handler_;
};

TEST_F(StatusRouteTest, OthersFilesReadAsNeverUploaded) {
  EXPECT_EQ(One("mine"), R"({"initial_parsing":"completed"})");
  EXPECT_EQ(One("theirs"), "{}");
  EXPECT_EQ(One("never"), "{}");
  // All three identifiers appear, and the two empty maps are alike, so the answer does not reveal
  // that "theirs" exists.
  EXPECT_EQ(Many(R"({"attachments":["mine","theirs","never"]})"),
            R"({"mine":{"initial_parsing":"completed"},"never":{},"theirs":{}})");
  // An empty body is accepted and reads as an empty list.
  EXPECT_EQ(Many(""), "{}");
  EXPECT_EQ(Many(R"({"attachments":[]})"), "{}");
}

// Deleting is a soft delete: the record stays marked, the status map goes,
// the bytes stay; a second delete and a download answer 404.
TEST_F(StatusRouteTest, DeleteKeepsTheBytes) {
  // AddValue returns an error, so false means the write succeeded.
  ASSERT_FALSE(kv::AddValue(kFileAttachmentsBucket, "mine", "the bytes"));
  auto call = [this](
                  const std::string& method,
                  void (APIHandler::*route)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&)) {
    httpserver::Request r = AsMe(httpserver::NewRequest(method, "/attachment/mine"));
    httpserver::ResponseRecorder w;
    (handler_.*route)(w, r, router::Params{{"file_id", "mine"}});
    return std::make_pair(w.Code, w.Body);
  };
  EXPECT_EQ(call("DELETE", &APIHandler::deleteAttachment),
            std::make_pair(200, std::string(R"({"_id":"mine","result":"deleted"})")));
  // Looks at the stored JSON directly, because the routes would report the marked record as
  // missing.
  EXPECT_NE(backend_->Stored("attachment", "mine").find(R"("deleted":true)"), std::string::npos)
      << backend_->Stored("attachment", "mine");
  EXPECT_EQ(One("mine"), "{}");
  // Read straight from the store: the download route answers 404 from here on, although the bytes
  // are present.
  auto bytes = kv::GetValue(kFileAttachmentsBucket, "mine");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "the bytes");
  EXPECT_EQ(call("DELETE", &APIHandler::deleteAttachment).first, 404);
  EXPECT_EQ(call("GET", &APIHandler::getAttachment).first, 404);
}

}  // namespace
}  // namespace modules::attachment
