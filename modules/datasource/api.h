// File: api.h
// The management routes of datasources ("/datasource/"): create (of type
// "connector" with an existing connector only), read, partial update (with
// "replace"), delete (every document of the datasource, then the record)
// and search (restricted to an integration's datasources when the request
// names one), and pushing a document straight into a datasource's index
// ("/datasource/:id/_doc" and "/datasource/:id/_doc/:doc_id").
//
//   datasource::RegisterRoutes();    // by the program module, once
//
// Single-record reads show the values of secret keys under
// `connector.config` as "***" (an update that sends "***" back keeps the
// stored value); searches leave `config` out entirely. Handlers run on the
// web server's threads and keep no state.
#pragma once

namespace modules::datasource {

// The six permission keys, the search key of the role "widget" and the
// nine routes. Later calls do nothing.
void RegisterRoutes();  // also the webhook route (webhook.h)

}  // namespace modules::datasource
