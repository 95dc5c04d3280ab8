// File: orm_config.h
// ORMConfig: the settings of the search-engine ORM backend, the sub-section
// "orm" of the module section "elastic". A plain value; the backend keeps
// its own copy.
#pragma once

#include <map>
#include <string>

#include "framework/core/lang/record.h"

namespace framework::modules::elastic::orm {

struct ORMConfig {
  bool Enabled = false;                  // install the backend, create templates and schemas
  bool InitTemplate = true;              // InitTemplate installs templates at start
  bool SkipInitDefaultTemplate = false;  // ... except the client's default template
  bool OverrideExistsTemplate = false;   // write templates even when one of the name exists
  bool OverrideExistsMapping = false;    // also push a schema's mapping onto existing indexes
  bool BuildTemplateForObject = true;    // derive a template from each schema's field tags
  bool PanicOnInitSchemaError = false;   // schema registration failures panic
  std::string TemplateName;              // of the default template ("" = the client's choice)
  bool InitSchema = true;                // the module registers and creates its own schemas
  std::string IndexPrefix = ".ostrel_";  // put before every index name, no separator
  std::map<std::string, std::string> IndexTemplates;   // template name -> template JSON
  std::map<std::string, std::string> SearchTemplates;  // script name -> mustache source
};
DESCRIBE_RECORD(ORMConfig, NO_BASES,
  (Enabled,                 R"(json:"enabled" config:"enabled")"),
  (InitTemplate,            R"(json:"init_template" config:"init_template")"),
  (SkipInitDefaultTemplate, R"(json:"skip_init_default_template" config:"skip_init_default_template")"),
  (OverrideExistsTemplate,  R"(json:"override_exists_template" config:"override_exists_template")"),
  (OverrideExistsMapping,   R"(json:"override_exists_mapping" config:"override_exists_mapping")"),
  (BuildTemplateForObject,  R"(json:"build_template_for_object" config:"build_template_for_object")"),
  (PanicOnInitSchemaError,  R"(json:"panic_on_init_schema_error" config:"panic_on_init_schema_error")"),
  (TemplateName,            R"(json:"template_name" config:"template_name")"),
  (InitSchema,              R"(json:"init_schema" config:"init_schema")"),
  (IndexPrefix,             R"(json:"index_prefix" config:"index_prefix")"),
  (IndexTemplates,          R"(json:"index_templates" config:"index_templates")"),
  (SearchTemplates,         R"(json:"search_templates" config:"search_templates")"));

}  // namespace framework::modules::elastic::orm
