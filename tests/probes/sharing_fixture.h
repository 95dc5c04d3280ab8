// The sharing fixtures of framework_serve: the record type "test-record"
// stored through the facade with the request's ORM context (so the
// ownership, sharing and audit hooks apply), its "/_test/records" routes,
// and an entity provider for the type "fixture" that knows "a" and "b".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/elastic/search_mapper.h"
#include "framework/core/errors/errors.h"
#include "framework/core/event/audit.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/record_macro.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/entity_provider.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/sharing_record.h"
#include "framework/core/security/sharing_routes.h"

namespace probes {

namespace fsec = framework::core::security;
namespace form = framework::core::orm;
namespace fapi2 = framework::core::api;
namespace fhttp = framework::lib::httpserver;
namespace flang2 = framework::core::lang;

// Defined here: framework_serve.cpp is the one file that includes this header.
struct TestRecord : form::ORMObjectBase {
  std::string Name;
};
// The keyword mapping indexes a name as one unanalysed term, so a name such as "My Doc" is matched
// as a whole and not by its words. The ID that the route handlers set comes from the base.
DESCRIBE_RECORD(TestRecord, BASES(form::ORMObjectBase),
                (Name, R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"));

// Holds no state and never checks the type it is asked about: the type is copied into the answer,
// and only the registration under "fixture" ties the provider to that type.
class FixtureEntityProvider final : public fsec::EntityProvider {
 public:
  // An unknown id gives an empty optional, not an error. For type "fixture" and id "a" the info
  // has the title "Fixture a".
  std::optional<fsec::EntityInfo> GenEntityInfo(const flang2::Context&, std::string_view type,
                                                std::string_view id) override {
    if (!known(id)) return std::nullopt;
    fsec::EntityInfo info;
    info.Type = std::string(type);
    info.ID = std::string(id);
    info.Title = "Fixture " + std::string(id);
    return info;
  }
  // Unknown ids are skipped, so the result can be shorter than ids and must be matched by ID, not
  // by position: {"a", "x", "b"} gives two labels, with "b" second. An id given twice yields two
  // labels.
  std::vector<fsec::EntityLabel> GenEntityLabel(const flang2::Context&, std::string_view type,
                                                const std::vector<std::string>& ids) override {
    std::vector<fsec::EntityLabel> out;
    for (const auto& id : ids) {
      if (!known(id)) continue;
      fsec::EntityLabel label;
      label.Type = std::string(type);
      label.ID = id;
      label.Title = "Fixture " + id;
      out.push_back(std::move(label));
    }
    return out;
  }

 private:
  // The one list of fixture ids, matched exactly and by case. Both lookups go through it, so an id
  // added here shows up in each.
  static bool known(std::string_view id) { return id == "a" || id == "b"; }
};

// The error object with the error's HTTP status (500 when it has none).
inline void WriteRecordError(fhttp::ResponseWriter& w, const flang2::error& err) {
  int64_t status = framework::core::errors::HTTPCode(err);
  fapi2::WriteError(w, err.Error(), status > 0 ? static_cast<int>(status) : 500);
}

// The request's ORM context; ?sharing=TYPE enables sharing for that type.
inline form::ContextRef RecordContext(fhttp::Request& r) {
  // A new ORM context for each call, so the refresh mode and sharing values set below stay with
  // the request that asked for them.
  form::ContextRef ctx = form::NewContextWithParent(r.Context());
  // Writes return only once a refresh has made them visible to search, so a test can create a
  // record and search for it straight away without sleeping.
  ctx->Refresh = form::kWaitForRefresh;
  const std::string type = fapi2::GetParameter(r, "sharing");
  // The flag and the type are set together or not at all. With ?sharing=test-record the hooks find
  // sharing enabled and the type "test-record"; with no parameter or an empty one they find
  // neither. The text is passed on without a check.
  if (!type.empty()) {
    ctx->SetValue(fsec::kSharingEnabled, true);
    ctx->SetValue(fsec::kSharingResourceType, type);
  }
  return ctx;
}

// Adapts a handler that takes the path id as a string to the router's form, and puts the login
// requirement on every record route. The lambda keeps its own copy of fn because it runs long
// after this call has returned.
inline void RegisterRecordRoute(const fapi2::Method& method, std::string_view path,
                                std::function<void(fhttp::ResponseWriter&, fhttp::Request&, const std::string&)> fn) {
  fapi2::HandleUIMethod(
      method, path,
      [fn](fhttp::ResponseWriter& w, fhttp::Request& r, const fapi2::router::Params& ps) {
        fn(w, r, std::string(ps.ByName("id")));
      },
      fapi2::RequireLogin());
}

// Before the cluster module starts: the schemas it creates.
inline void RegisterSharingSchemas() {
  form::MustRegisterSchemaWithIndexName(TestRecord{}, "test-record");
  fsec::RegisterSharingSchema();
  framework::core::event::RegisterSchemas();
}

// Registers no schemas; RegisterSharingSchemas does that, and earlier, since the cluster module
// creates them as it starts.
inline void RegisterSharingFixtures() {
  fsec::RegisterORMSecurityHooks();
  fsec::RegisterSharingRoutes();
  fsec::RegisterEntityRoutes();
  fsec::RegisterEntityProvider("fixture", std::make_shared<FixtureEntityProvider>());

  // Builds the handler for both create and update. The flag is captured by value, so the returned
  // handler doesn't depend on this local lambda.
  auto writeRecord = [](bool create) {
    return [create](fhttp::ResponseWriter& w, fhttp::Request& r, const std::string& id) {
      TestRecord rec;
      if (flang2::error err = fapi2::DecodeJSON(r, rec)) return WriteRecordError(w, err);
      // Set after decoding so that the id in the path wins over one the body may carry. On create
      // the path has no id, and the record keeps whatever the body gave it.
      if (!create) rec.ID = id;
      form::ContextRef ctx = RecordContext(r);
      if (flang2::error err = create ? form::Create(ctx, &rec) : form::Update(ctx, &rec))
        return WriteRecordError(w, err);
      fapi2::WriteJSON(w, rec, 200);
    };
  };
  RegisterRecordRoute(fapi2::POST, "/_test/records", writeRecord(true));
  RegisterRecordRoute(fapi2::PUT, "/_test/records/:id", writeRecord(false));
  RegisterRecordRoute(fapi2::GET, "/_test/records/:id",
                      [](fhttp::ResponseWriter& w, fhttp::Request& r, const std::string& id) {
                        TestRecord rec;
                        rec.ID = id;
                        // The result has two levels: an error means the lookup failed, while a
                        // value of false means there is no such record and gets the
                        // missing-document answer.
                        auto found = form::GetV2(RecordContext(r), &rec);
                        if (!found) return WriteRecordError(w, found.error());
                        if (!*found) return fapi2::WriteGetMissingJSON(w, id);
                        fapi2::WriteJSON(w, rec, 200);
                      });
  RegisterRecordRoute(fapi2::DELETE, "/_test/records/:id",
                      [](fhttp::ResponseWriter& w, fhttp::Request& r, const std::string& id) {
                        // Only the ID is filled in before the delete, so the handler itself reads
                        // no stored fields and a missing record is left for Delete to report.
                        TestRecord rec;
                        rec.ID = id;
                        if (flang2::error err = form::Delete(RecordContext(r), &rec)) return WriteRecordError(w, err);
                        fapi2::WriteJSON(w, rec, 200);
                      });
  RegisterRecordRoute(fapi2::GET, "/_test/records/_search",
                      [](fhttp::ResponseWriter& w, fhttp::Request& r, const std::string&) {
                        form::QueryBuilder qb = form::NewQuery();
                        // No paging is offered: a test that stores more than 100 records sees at
                        // most 100 of them here.
                        qb.Size(100);
                        std::vector<TestRecord> records;
                        // The hits land in records; the returned value is used only to tell
                        // success from failure.
                        auto found = framework::core::elastic::SearchV2WithResultItemMapper(
                            form::WithModel(RecordContext(r), TestRecord{}), &records, &qb);
                        if (!found) return WriteRecordError(w, found.error());
                        fapi2::WriteJSON(w, records, 200);
                      });
  RegisterRecordRoute(fapi2::POST, "/_test/records/_delete_by_query",
                      [](fhttp::ResponseWriter& w, fhttp::Request& r, const std::string&) {
                        // The query carries no condition of its own, so any narrowing of what is
                        // deleted has to come from the request's context and the hooks.
                        form::QueryBuilder qb = form::NewQuery();
                        auto done = form::DeleteByQuery(form::WithModel(RecordContext(r), TestRecord{}), &qb);
                        if (!done) return WriteRecordError(w, done.error());
                        fapi2::WriteJSON(w, *done, 200);
                      });
}

}  // namespace probes
