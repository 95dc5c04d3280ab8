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
DECLARE_RECORD(ORMConfig);


}  // namespace framework::modules::elastic::orm
