// ElasticORM: index names, index expressions, record identifiers, schema
// registration with its template and first index, and the start-time
// templates.
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "framework/core/elastic/registry.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/dynamic_value.h"
#include "framework/core/util/json.h"
#include "framework/core/util/record_tags.h"
#include "framework/core/util/strings.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/mapping.h"
#include "framework/modules/elastic/orm/schema_registry.h"

namespace framework::modules::elastic::orm {

namespace {

namespace errors = ::framework::core::errors;
namespace global = ::framework::core::global;

// Set when InitTemplate has finished or found nothing to do. A panic on the way leaves it false,
// so a later call starts the whole installation again.
std::atomic<bool> templatesInitialized{false};

// The "error" member of an engine reply, or null.
lang::Value ErrorMember(const std::string& reply) {
  // Text that does not parse, an empty reply included, and JSON that is not an object both count
  // as a reply without an error. Callers test the result with IsNull, so {"error":null} reads as
  // no error too.
  lang::Result<lang::Value> parsed = lang::json::Parse(reply);
  if (!parsed || !parsed->IsMapLike()) return {};
  const lang::Value* err = parsed->Find("error");
  return err ? *err : lang::Value();
}

// Writes each named text unless one of that name exists (asked only when
// `check`); every error panics.
void InstallMissing(const std::map<std::string, std::string>& items, bool check,
                    const std::function<elastic::Answer<bool>(const std::string&)>& exists,
                    const std::function<elastic::Answer<std::string>(const std::string&, const std::string&)>& put) {
  for (const auto& [name, text] : items) {
    bool found = false;
    // Without the check found stays false, so every item is written, whether or not its name is
    // taken.
    if (check) {
      elastic::Answer<bool> asked = exists(name);
      if (asked.err) throw lang::Panic(asked.err);
      found = asked.value;
    }
    LOG_TRACE(found, ",", name, ",", text);
    if (found) continue;
    elastic::Answer<std::string> written = put(name, text);
    if (written.err) {
      // The reply text may say more than the error does, and the panic below carries only the
      // error, so the text has to be logged first.
      if (!written.value.empty()) LOG_ERROR(written.value);
      throw lang::Panic(written.err);
    }
  }
}

// The mapping of a record's type; a reference of no type has no fields.
std::string MappingOf(const orm::RecordRef& o) {
  // The empty list still gives a complete mapping, { "properties":{ } }, so callers need no
  // special case for a missing type.
  return o.info() ? MappingText(*o.info()) : MappingText(std::vector<util::Annotation>());
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

std::string ElasticORM::IndexNameOf(const lang::RecordInfo* record) const {
  return Config.IndexPrefix + getIndexName(record);
}

std::string ElasticORM::GetIndexName(const orm::RecordRef& o) { return IndexNameOf(o.info()); }

// The star also matches nothing at all, so the pattern covers the plain index as well as longer
// names that begin with it.
std::string ElasticORM::GetWildcardIndexName(const orm::RecordRef& o) { return GetIndexName(o) + "*"; }

// Takes the first source that is set: explicit indices joined by commas, then a pattern, then the
// model's type. The first two are returned as given; the configured prefix and the wildcard star
// are added only to a name derived from the model.
std::string ElasticORM::ResolveIndexName(const orm::ContextRef& ctx) {
  if (!ctx) throw lang::Panic(errors::Errorf("can't find index: %v", lang::Value()));
  std::vector<std::string> indices = orm::GetIndices(ctx);
  if (!indices.empty()) return util::JoinArray(indices, ",");
  std::string pattern = orm::GetIndexPattern(ctx);
  if (!pattern.empty()) return pattern;
  lang::Value model = orm::GetModel(ctx);
  // Reached only when the context names neither indices nor a pattern, so a context with either of
  // them needs no model.
  if (model.IsNull()) throw lang::Panic("model is not set");
  const lang::RecordInfo* record = model.IsRecord() ? model.record_info() : nullptr;
  // A described record goes through the same lookup as IndexNameOf; any other model value is named
  // after its type.
  std::string index = record ? IndexNameOf(record)
                             : Config.IndexPrefix + util::GetTypeAndPackageName(model, true).Name;
  return orm::IsWildcardIndex(ctx) ? index + "*" : index;
}

std::string ElasticORM::getIndexID(const orm::RecordRef& o) const {
  return util::GetFieldValueByTagName(o.AsValue(), "elastic_meta", "_id");
}

// ---- schemas ------------------------------------------------------------------------------

lang::error ElasticORM::RegisterSchemaWithName(const orm::RecordRef& o, std::string_view name) {
  // Tested before anything else, so a disabled ORM neither enters an index name nor calls the
  // client.
  if (!Config.Enabled) {
    LOG_DEBUG("elastic ORM is disabled, skip schema registration");
    return nullptr;
  }
  // Has to run before the lookup on the next line, which reads the name back for this record.
  initIndexName(o.info(), name);
  const std::string indexName = orm::GetIndexName(o);
  LOG_DEBUG("register schema with indexName: ", indexName);
  const std::string templateName = lang::Sprintf("%s_template", indexName);
  // A failed question is returned as an error whatever PanicOnInitSchemaError says. An existing
  // template, unless it may be overridden, ends the registration here, before any mapping or index
  // work.
  elastic::Answer<bool> exists = Client->TemplateExists(templateName);
  if (exists.err) return exists.err;
  if (exists.value && !Config.OverrideExistsTemplate) return nullptr;

  // Lets the steps below write "return fail(err)": it throws when PanicOnInitSchemaError is set
  // and otherwise hands the error back to the caller.
  auto fail = [this](lang::error err) -> lang::error {
    if (Config.PanicOnInitSchemaError) throw lang::Panic(err);
    return err;
  };
  if (Config.BuildTemplateForObject) {
    const std::string mapping = MappingOf(o);
    LOG_TRACE(indexName, ", mapping: ", mapping);
    lang::Result<lang::Value> parsed = lang::json::Parse(mapping);
    if (!parsed) return fail(parsed.error());
    // The pattern is the index name plus a star, so an index created later under a longer name
    // receives the same mapping.
    elastic::Answer<std::string> built = Client->BuildTemplate(indexName + "*", lang::Value(), *parsed);
    if (built.err) return fail(built.err);
    LOG_TRACE(templateName, ", template: ", built.value);
    elastic::Answer<std::string> put = Client->PutTemplate(templateName, built.value);
    if (put.err) return fail(put.err);
    // The call can succeed while its reply still reports an error. That is logged, and without
    // PanicOnInitSchemaError the registration carries on with the mapping and the first index.
    if (lang::Value failure = ErrorMember(put.value); !failure.IsNull()) {
      LOG_ERRORF("error on update template: %v, %v", indexName, failure);
      if (Config.PanicOnInitSchemaError) throw lang::Panic(put.value);
    } else {
      LOG_DEBUGF("schema %v successful initialized", indexName);
    }
    // A template acts only on indices created after it, so those that already exist need their
    // mapping updated separately.
    if (Config.OverrideExistsMapping) {
      LOG_DEBUG("override existing mapping ", indexName);
      elastic::Answer<std::string> updated = Client->UpdateMapping(indexName + "*", "doc", mapping);
      // No index of the pattern yet: the template covers the first one.
      if (updated.err && !util::ContainStr(updated.err.Error(), "index_not_found_exception")) {
        // Debug mode panics on any other failure, even without PanicOnInitSchemaError; outside it
        // the failure is a warning and registration continues.
        if (lang::DebugMode()) {
          LOG_ERROR(updated.err);
          throw lang::Panic(updated.err);
        }
        LOG_WARNF("index pattern: %v*, %v, override existing mapping with error: %v, %v", indexName, mapping,
                  updated.err, updated.value);
      }
    }
  }
  // Comes after the template is stored, because Elasticsearch applies a template at the moment an
  // index is created.
  if (lang::error err = tryCreateInitIndex(o, indexName); err && Config.PanicOnInitSchemaError) {
    throw lang::Panic(err);
  }
  return nullptr;
}

lang::error ElasticORM::tryCreateInitIndex(const orm::RecordRef& o, const std::string& indexName) {
  LOG_DEBUG("register schema with indexName: ", indexName);
  elastic::Answer<bool> exists = Client->IndexExists(indexName);
  if (exists.err) return exists.err;
  // An existing index is left alone here, its mapping included; RegisterSchemaWithName updates
  // mappings when OverrideExistsMapping is set.
  if (exists.value) return nullptr;
  // The index is created with an empty body, and the mapping follows in a request of its own.
  if (lang::error err = Client->CreateIndex(indexName, lang::Map())) return err;
  const std::string mapping = MappingOf(o);
  LOG_TRACE(indexName, ", mapping: ", mapping);
  elastic::Answer<std::string> updated = Client->UpdateMapping(indexName, "", mapping);
  if (updated.err) {
    if (Config.PanicOnInitSchemaError) {
      // The engine's reply is preferred as the panic text; the error's own text serves when the
      // reply is empty.
      throw lang::Panic(updated.value.empty() ? updated.err.Error() : updated.value);
    }
    return updated.err;
  }
  if (lang::Value failure = ErrorMember(updated.value); !failure.IsNull()) {
    LOG_ERRORF("error on update mapping: %v, %v", indexName, failure);
    if (Config.PanicOnInitSchemaError) throw lang::Panic(updated.value);
  } else {
    LOG_DEBUGF("schema %v successful initialized", indexName);
  }
  return nullptr;
}

// ---- templates at start -------------------------------------------------------------------

void InitTemplate(const ORMConfig& cfg, bool force) {
  // The flag is tested before force, so a forced call after a completed one does nothing.
  if (templatesInitialized.load()) return;
  // Having nothing to do also counts as done: the flag is set, and later calls return at once.
  if (!force && !cfg.InitTemplate) {
    templatesInitialized.store(true);
    return;
  }
  // The system cluster id and the client registered under it both have to be in place before this
  // runs.
  const std::string id = global::MustLookupString(kSystemClusterIDKey);
  std::shared_ptr<elastic::API> client = elastic::GetClient(id);
  if (!cfg.SkipInitDefaultTemplate) client->InitDefaultTemplate(cfg.TemplateName, cfg.IndexPrefix);

  // With overriding on, the existence questions are skipped and every configured item is written
  // again.
  const bool check = !cfg.OverrideExistsTemplate;
  InstallMissing(
      cfg.IndexTemplates, check, [&](const std::string& name) { return client->TemplateExists(name); },
      [&](const std::string& name, const std::string& text) { return client->PutTemplate(name, text); });
  InstallMissing(
      cfg.SearchTemplates, check, [&](const std::string& name) { return client->ScriptExists(name); },
      [&](const std::string& name, const std::string& source) {
        // Search templates are stored as scripts in the mustache language, so the plain source is
        // wrapped as {"script":{"lang":"mustache","source":...}}.
        util::MapStr script{{"script", util::MapStr{{"lang", "mustache"}, {"source", source}}}};
        return client->PutScript(name, util::MustToJSONBytes(script));
      });
  templatesInitialized.store(true);
}

namespace internal {
// The flag lasts as long as the process, so a test that wants InitTemplate to run again has to
// clear it first.
void ResetInitTemplateForTest() { templatesInitialized.store(false); }
}  // namespace internal

}  // namespace framework::modules::elastic::orm
