/*
 * Checks both halves of an upload, the ORM record and the stored bytes, and the filtering when
 * attachments are loaded for a chat. Each test starts on the fresh in-memory stores of its base
 * fixture and writes through UploadToBlobStore with a reader that counts its closes. It then looks
 * at the record backend and the key-value bucket separately, so a half-done write shows. The count
 * is static and outlives a test, so tests that check it set it to zero first.
 */
#include <gtest/gtest.h>

#include <memory>

#include "framework/core/lang/json.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/httpserver/body.h"
#include "modules/attachment/blob_store.h"
#include "modules/attachment/memory_stores_test.h"

namespace modules::attachment {
namespace {

namespace kv = framework::core::kv;
using framework::core::util::testing::PanicText;

class BlobStoreTest : public testing::MemoryStores {
 protected:
  static std::unique_ptr<briskhttp::ReadCloser> File(std::string bytes) {
    class Owned final : public briskhttp::ReadCloser {
     public:
      explicit Owned(std::string b) : body_(framework::lib::httpserver::BytesBody(std::move(b))) {}
      briskhttp::IOResult Read(std::span<char> p) override { return body_->Read(p); }
      lang::error Close() override {
        // Counts calls, not readers: a second Close on the same upload would show as 2.
        closed++;
        return nullptr;
      }
     private:
      std::shared_ptr<briskhttp::ReadCloser> body_;
    };
    return std::make_unique<Owned>(std::move(bytes));
  }

  static core::Attachment Stored(const std::string& id) {
    core::Attachment a;
    a.ID = id;
    // The lookup key is the ID already set on `a`; the read fills in the rest.
    auto found = orm::Get(&a);
    // Checks for an error first and then for a missing record. A failed check does not stop the
    // test, and the caller then gets a record with little more than its ID.
    EXPECT_TRUE(found && *found) << id;
    return a;
  }

  static inline int closed = 0;
};

TEST_F(BlobStoreTest, StoresRecordAndBytes) {
  closed = 0;
  const lang::Map metadata{{"document_id", lang::Value("d1")}, {"document_page_num", lang::Value(3)}};
  auto id = UploadToBlobStore(orm::NewContext(), "", File("some text"), nullptr, "Report.Final.TXT", &metadata,
                              "owner-1", "extracted", false);
  ASSERT_TRUE(id) << id.error()->Error();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(closed, 1);
  core::Attachment a = Stored(*id);
  EXPECT_EQ(a.Name, "Report.Final.TXT");
  EXPECT_EQ(a.Size, 9);
  // Taken after the last dot and lower-cased, so "Report.Final.TXT" gives "txt", not "final.txt".
  EXPECT_EQ(a.Icon, "txt");
  EXPECT_EQ(a.MimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.URL, "/attachment/" + *id);
  EXPECT_EQ(a.Text, "extracted");
  EXPECT_EQ(a.GetOwnerID(), "owner-1");
  EXPECT_EQ(a.Metadata.at("document_id").AsString(), "d1");
  EXPECT_TRUE(a.Created.has_value());
  auto bytes = kv::GetValue(kFileAttachmentsBucket, *id);
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, "some text");

  // A second write of the same identifier replaces it only with `replace`.
  EXPECT_NE(PanicText([&] {
              (void)UploadToBlobStore(orm::NewContext(), *id, File("again"), nullptr, "b.txt", nullptr, "", "", false);
            }),
            "<no panic>");
  auto replaced = UploadToBlobStore(orm::NewContext(), *id, File("again"), nullptr, "b.txt", nullptr, "", "", true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, *id);
  EXPECT_EQ(Stored(*id).Name, "b.txt");
  EXPECT_EQ(**kv::GetValue(kFileAttachmentsBucket, *id), "again");
}

TEST_F(BlobStoreTest, EmptyFileStoresNothing) {
  closed = 0;
  auto id = UploadToBlobStore(orm::NewContext(), "fixed", File(""), nullptr, "b.txt", nullptr, "", "", false);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error()->Error(), "failed to read file b.txt: empty file");
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(backend_->Stored("attachment", "fixed"), "");
  // The outer result must be good, as it is dereferenced here; the inner optional is the one
  // expected to be empty.
  EXPECT_FALSE(*kv::GetValue(kFileAttachmentsBucket, "fixed"));
}

TEST_F(BlobStoreTest, StoreWriteFailureIsAPanicAfterTheRecord) {
  // Only the key-value store fails, so the record, written first, is still there afterwards.
  store_->fail_writes = true;
  EXPECT_EQ(PanicText([] {
              (void)UploadToBlobStore(orm::NewContext(), "w", File("x"), nullptr, "x.bin", nullptr, "", "", false);
            }),
            "write failed");
  EXPECT_NE(backend_->Stored("attachment", "w"), "");
}

TEST_F(BlobStoreTest, LoadForChatKeepsOrderSkipsDeletedAndOthersFiles) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(UploadToBlobStore(orm::NewContext(), id, File("x"), nullptr, std::string(id) + ".txt", nullptr,
                                  id == std::string("c") ? "other" : "me", "", false));
  }
  core::Attachment b = Stored("b");
  b.Deleted = true;
  ASSERT_FALSE(orm::Update(orm::NewContext(), &b));
  // Registered only now because Stored("b") reads without a user, which the hook would refuse.
  RegisterOwnerOnlyReads();

  // "a" comes back twice, "" is skipped, "b" is deleted, "c" belongs to another owner and
  // "missing" has no record: two results from six identifiers.
  std::vector<core::Attachment> got = LoadAttachmentsForChat(User("me"), {"a", "", "b", "c", "missing", "a"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[1].ID, "a");
  EXPECT_TRUE(LoadAttachmentsForChat(User("me"), {}).empty());
  EXPECT_TRUE(LoadAttachmentsForChat(nullptr, {"a"}).empty());
  std::vector<core::Attachment> theirs = LoadAttachmentsForChat(User("other"), {"a", "c"});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].ID, "c");
}

}  // namespace
}  // namespace modules::attachment
