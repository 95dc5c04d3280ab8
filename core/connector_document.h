// File: connector_document.h
// NewConnectorDocument: the one way a connector starts a document from its
// datasource.
//
//   core::Document doc = core::NewConnectorDocument(datasource);
//   (void)doc.System.Put(orm::kSystemParentPath, lang::Value(path));  // the datasource keeps its own
#pragma once

#include "core/datasource.h"
#include "core/document.h"

namespace core {

// A document with its source reference (type "connector", the datasource's
// name and id) and a copy of the datasource's system fields, an empty map
// when it has none. The copy is the document's own: what a connector adds
// to it (the parent path, the owner) never reaches the datasource or the
// other documents of a scan.
Document NewConnectorDocument(const DataSource& datasource);

}  // namespace core
