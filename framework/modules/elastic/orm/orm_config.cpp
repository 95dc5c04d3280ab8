#include "framework/modules/elastic/orm/orm_config.h"

namespace framework::modules::elastic::orm {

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
