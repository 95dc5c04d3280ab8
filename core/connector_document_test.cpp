#include "core/connector_document.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/orm/object_base.h"

namespace core {
namespace {

namespace util = framework::core::util;

// A connector's document starts from its datasource with a map of its own:
// what the connector writes into the document's system fields stays out of
// the datasource and out of the next document of the same scan.
TEST(ConnectorDocument, CopiesTheSourceAndOwnsItsSystemFields) {
  DataSource ds;
  ds.ID = "ds1";
  ds.Name = "Wiki";
  ds.System = util::MapStr{{"owner_id", lang::Value("u1")}};

  Document first = NewConnectorDocument(ds);
  EXPECT_EQ(first.Source.Type, "connector");
  EXPECT_EQ(first.Source.Name, "Wiki");
  EXPECT_EQ(first.Source.ID, "ds1");
  EXPECT_EQ(first.GetOwnerID(), "u1");

  ASSERT_TRUE(first.System.Put(orm::kSystemParentPath, lang::Value("/a/b")).has_value());
  first.SetOwnerID("someone else");
  EXPECT_EQ(ds.System.Find(orm::kSystemParentPath), nullptr) << "the document's path reached the datasource";
  EXPECT_EQ(ds.GetOwnerID(), "u1");

  Document second = NewConnectorDocument(ds);
  EXPECT_EQ(second.System.Find(orm::kSystemParentPath), nullptr) << "one document's path reached the next";
  EXPECT_EQ(second.GetOwnerID(), "u1");

  // And the other way: the datasource changing later leaves documents as made.
  ds.SetOwnerID("u2");
  EXPECT_EQ(second.GetOwnerID(), "u1");
}

TEST(ConnectorDocument, ADatasourceWithoutSystemFieldsGivesAnEmptyMap) {
  DataSource ds;
  ds.ID = "ds1";
  Document doc = NewConnectorDocument(ds);
  ASSERT_FALSE(doc.System.IsNil()) << "a connector may write into it at once";
  ASSERT_TRUE(doc.System.Put(orm::kSystemParentPath, lang::Value("/x")).has_value());
  EXPECT_TRUE(ds.System.IsNil());
}

}  // namespace
}  // namespace core
