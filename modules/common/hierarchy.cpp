/*
 * Turns a list of parent folders into one slash-delimited path, and builds folder documents that
 * carry this path both as category and as a system field, under an identifier derived from
 * datasource and item.
 */
#include "modules/common/hierarchy.h"

#include "core/connector_document.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/uuid.h"

namespace modules::common {

std::string GetFullPathForCategories(const std::vector<std::string>& folders) {
  if (folders.empty() || (folders.size() == 1 && folders[0] == "/")) return "/";
  std::string path;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) path += '/';
    path += folders[i];
  }
  // {"a", "b"} is joined to "a/b" and becomes "/a/b/". {""} is joined to an empty string; the
  // slash put in front then also serves as the one at the end.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (!path.ends_with('/')) path += '/';
  return path;
}

std::string GetDocID(std::string_view datasourceID, std::string_view itemID) {
  std::string text;
  text.reserve(datasourceID.size() + 1 + itemID.size());
  text.append(datasourceID).append("_").append(itemID);
  return framework::core::util::cert::MD5digest(text);
}

core::Document CreateHierarchyPathFolderDoc(const core::DataSource& datasource, const std::string& id,
                                            const std::string& name, const std::vector<std::string>& parentPath) {
  namespace util = framework::core::util;
  namespace orm = framework::core::orm;
  const std::string fullPath = GetFullPathForCategories(parentPath);
  core::Document doc = core::NewConnectorDocument(datasource);
  (void)doc.System.Put(orm::kSystemParentPath, framework::core::lang::Value(fullPath));
  // A given id leads to the same document identifier on each call; an empty one gets a new UUID,
  // so repeated calls describe different documents.
  doc.ID = GetDocID(datasource.ID, id.empty() ? util::GetUUID() : id);
  doc.Type = "folder";
  doc.Icon = "font_filetype-folder";
  doc.Title = name;
  doc.Categories = parentPath;
  doc.Category = fullPath;
  return doc;
}

}  // namespace modules::common
