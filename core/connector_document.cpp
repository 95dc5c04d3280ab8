/*
 * Copies the datasource's identity into a new document and clones its system fields, replacing a
 * nil map with an empty one.
 */
#include "core/connector_document.h"

namespace core {

Document NewConnectorDocument(const DataSource& datasource) {
  Document doc;
  doc.Source.Type = "connector";
  doc.Source.Name = datasource.Name;
  doc.Source.ID = datasource.ID;
  doc.System = datasource.System.IsNil() ? framework::core::util::MapStr() : datasource.System.Clone();
  return doc;
}

}  // namespace core
