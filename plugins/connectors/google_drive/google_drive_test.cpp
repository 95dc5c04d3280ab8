/*
 * Checks the helpers that turn Drive values into document fields: type and icon from a MIME type,
 * a time from expiry text, and a whole document from one listing entry. Each test builds its own
 * input, with listing entries parsed from literal JSON, so no server, stored record or order of
 * tests is needed.
 */
#include "plugins/connectors/google_drive/google_drive.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "modules/common/hierarchy.h"

namespace plugins::connectors::google_drive {
namespace {

// The row "folder" keeps type and icon apart: that bare word has no type of its own, yet it gets
// the folder icon, so the icon can't be worked out from a "default" type alone.
TEST(GoogleDriveTest, TypeAndIconByMimeType) {
  struct Case {
    const char* mime;
    const char* type;
    const char* icon;
  } cases[] = {
      {"image/png", "photo", "photo"},
      {"audio/mpeg", "audio", "audio"},
      {"application/pdf", "pdf", "pdf"},
      {"application/vnd.google-apps.document", "document", "document"},
      {"application/vnd.google-apps.folder", "folder", "font_filetype-folder"},
      {"folder", "default", "font_filetype-folder"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "ms_word", "ms_word"},
      {"text/x-unknown", "default", "default"},
      {"", "default", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getType(c.mime), c.type) << c.mime;
    EXPECT_EQ(getIcon(c.mime), c.icon) << c.mime;
  }
}

TEST(GoogleDriveTest, ParseExpiry) {
  // Text that does not parse and the year 1 text both give the zero time, so a caller sees the two
  // as the same "no expiry".
  EXPECT_EQ(parseExpiry("not a time"), lang::Time{});
  EXPECT_EQ(parseExpiry("0001-01-01T00:00:00Z"), lang::Time{});
  EXPECT_EQ(parseExpiry("2030-01-02T03:04:05Z"), lang::Time(std::chrono::seconds(1893553445)));
  // 04:04:05 at +01:00 is 03:04:05 UTC, hence the same 1893553445 seconds as the line before.
  EXPECT_EQ(parseExpiry("2030-01-02T04:04:05+01:00"), lang::Time(std::chrono::seconds(1893553445)));
}

TEST(GoogleDriveTest, FileDocument) {
  core::DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Ann's Google Drive";
  // The size is a JSON string, as the Drive API sends it, and "modifiedTime" is deliberately not a
  // time.
  lang::Value file = *lang::json::Parse(R"({
    "id": "f1", "name": "q1.pdf", "mimeType": "application/pdf", "size": "42", "description": "quarter",
    "owners": [{"emailAddress": "ann@example.com", "displayName": "Ann"}],
    "lastModifyingUser": {"emailAddress": "bob@example.com", "displayName": "Bob"},
    "createdTime": "2026-01-02T03:04:05.123Z", "modifiedTime": "bad",
    "parents": ["p1"], "shared": true, "spaces": ["drive"], "thumbnailLink": "https://t/1",
    "sharingUser": {"emailAddress": "eve@example.com", "displayName": "Eve"}})");
  core::Document doc = MakeFileDocument(ds, {"Home", "Reports"}, file, "batch-1");
  EXPECT_EQ(doc.ID, modules::common::GetDocID("ds1", "f1"));
  EXPECT_EQ(doc.Type, "pdf");
  EXPECT_EQ(doc.Title, "q1.pdf");
  EXPECT_EQ(doc.Summary, "quarter");
  EXPECT_EQ(doc.Size, 42);
  EXPECT_EQ(doc.URL, "https://drive.google.com/file/d/f1/view");
  EXPECT_EQ(doc.Category, "/Home/Reports/");
  EXPECT_EQ(doc.Categories, (std::vector<std::string>{"Home", "Reports"}));
  EXPECT_EQ(doc.Source.ID, "ds1");
  ASSERT_TRUE(doc.Owner);
  EXPECT_EQ(doc.Owner->UserID, "ann@example.com");
  EXPECT_EQ(doc.Owner->UserName, "Ann");
  ASSERT_TRUE(doc.LastUpdatedBy && doc.LastUpdatedBy->User);
  EXPECT_EQ(doc.LastUpdatedBy->User->UserName, "Bob");
  // The bad "modifiedTime" leaves both this timestamp and Updated unset, while the editor's name
  // is still taken over.
  EXPECT_FALSE(doc.LastUpdatedBy->Timestamp);
  ASSERT_TRUE(doc.Created);
  EXPECT_FALSE(doc.Updated);
  EXPECT_EQ(doc.Metadata.at("batch_number").AsString(), "batch-1");
  EXPECT_EQ(doc.Metadata.at("email").AsString(), "ann@example.com");
  EXPECT_TRUE(doc.Metadata.at("shared").AsBool());
  // Keys the entry lacks are present with a null value, so they count towards the 18 below.
  EXPECT_TRUE(doc.Metadata.at("permissions").IsNull());
  EXPECT_TRUE(doc.Metadata.at("permission_ids").IsNull());
  EXPECT_TRUE(doc.Metadata.at("properties").IsNull());
  EXPECT_EQ(doc.Metadata.size(), 18u);
  EXPECT_TRUE(doc.Payload.contains("sharingUser"));
  // The payload, unlike the metadata, has no key for video data that the entry lacks.
  EXPECT_FALSE(doc.Payload.contains("video_metadata"));
}

TEST(GoogleDriveTest, ProviderDocumentHasNoSizeAndNoOwner) {
  core::DataSource ds;
  ds.ID = "ds1";
  lang::Value file = *lang::json::Parse(R"({"id": "d1", "name": "notes",
                                            "mimeType": "application/vnd.google-apps.document"})");
  core::Document doc = MakeFileDocument(ds, {}, file, "b");
  EXPECT_EQ(doc.Type, "document");
  EXPECT_EQ(doc.Icon, "document");
  EXPECT_EQ(doc.Size, 0);
  EXPECT_FALSE(doc.Owner);
  // With no categories the document sits at the root, and the missing owner gives an empty email
  // string, not null.
  EXPECT_EQ(doc.Category, "/");
  EXPECT_EQ(doc.Metadata.at("email").AsString(), "");
}

}  // namespace
}  // namespace plugins::connectors::google_drive
