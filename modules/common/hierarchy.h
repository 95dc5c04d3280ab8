// File: hierarchy.h
// Paths and folder documents of hierarchical sources (drives, wikis, file
// shares), and the document identifier of a source item.
//
//   GetFullPathForCategories({"a", "b"});    // "/a/b/"
//   GetDocID("d1", "x");                     // MD5 hex of "d1_x"
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"

namespace modules::common {

// "/" for no folders or the single folder "/"; otherwise the folders joined
// with "/", with a "/" put in front and behind where missing.
std::string GetFullPathForCategories(const std::vector<std::string>& folders);

// The lower-case hex MD5 of datasource id, "_" and item id.
std::string GetDocID(std::string_view datasourceID, std::string_view itemID);

// A folder document of the datasource: identifier GetDocID(datasource, id or
// a new identifier), its own copy of the datasource's system fields with
// `parent_path` set, type "folder", the folder icon, `title` the name and
// the parent path as categories. The datasource is not changed.
core::Document CreateHierarchyPathFolderDoc(const core::DataSource& datasource, const std::string& id,
                                            const std::string& name, const std::vector<std::string>& parentPath);

}  // namespace modules::common
