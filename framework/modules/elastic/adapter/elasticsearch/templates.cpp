/*
 * Makes index template JSON in two ways. DefaultTemplate joins fixed text around the escaped
 * pattern, which keeps the keys in the written order, while TemplateBody fills a map and leaves
 * the order to the JSON writer. Both take the name of the pattern's key from PatternKey. Each
 * fixed block begins with a comma and ends with the brace that closes the object, so it is valid
 * only behind the opening that DefaultTemplate writes.
 */
#include "framework/modules/elastic/adapter/elasticsearch/templates.h"

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/json.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace {

// The parts of the default templates around the pattern; the pattern is
// written as a JSON string, so a prefix cannot leave it.
constexpr std::string_view kOldSettings = R"(,
  "settings": {
    "number_of_shards": 1
  },
  "mappings": {
    "doc": {
      "dynamic_templates": [
        {
          "strings": {
            "match_mapping_type": "string",
            "mapping": {
              "type": "string",
              "index": "not_analyzed"
            }
          }
        }
      ]
    }
  }
})";

// Shared by V5 and V6, which differ only in the pattern's key. The analyzer sits under one flat,
// dotted key, and the mappings under the type "doc".
constexpr std::string_view kTypedSettings = R"(,
  "settings": {
    "number_of_shards": 1,
    "index.mapping.total_fields.limit": 20000,
    "index.max_result_window": 10000000,
    "index.analysis.analyzer": {
      "suggest_text_search": {
        "filter": ["word_delimiter"],
        "tokenizer": "classic"
      }
    }
  },
  "mappings": {
    "doc": {
      "dynamic_templates": [
        {
          "strings": {
            "match_mapping_type": "string",
            "mapping": {
              "type": "keyword",
              "ignore_above": 256
            }
          }
        }
      ]
    }
  }
})";

// Without a type, dynamic_templates stands directly under "mappings"; the analyzer is nested under
// "analysis" here.
constexpr std::string_view kTypelessSettings = R"(,
  "settings": {
    "number_of_shards": 1,
    "index.mapping.total_fields.limit": 20000,
    "index.max_result_window": 10000000,
    "analysis": {
      "analyzer": {
        "suggest_text_search": {
          "tokenizer": "classic",
          "filter": ["word_delimiter"]
        }
      }
    }
  },
  "mappings": {
    "dynamic_templates": [
      {
        "strings": {
          "match_mapping_type": "string",
          "mapping": {
            "type": "keyword",
            "ignore_above": 256
          }
        }
      }
    ]
  }
})";

// "template" until 5.x, "index_patterns" from 6.0 on.
const char* PatternKey(TemplateForm form) {
  return form == TemplateForm::V0 || form == TemplateForm::V5 ? "template" : "index_patterns";
}

}  // namespace

std::string DefaultTemplate(TemplateForm form, std::string_view indexPrefix) {
  std::string out = "{\n  \"";
  out += PatternKey(form);
  out += "\": ";
  // Writing the pattern as a JSON value escapes quotes in the prefix. "app_" gives "app_*", and an
  // empty prefix gives "*".
  if (lang::error err = lang::json::Write(out, lang::Value(std::string(indexPrefix) + "*"))) throw lang::Panic(err);
  // The chosen block also closes the object, so a new form needs a case here or the text ends
  // unclosed.
  switch (form) {
    case TemplateForm::V0:
      out += kOldSettings;
      break;
    case TemplateForm::V5:
    case TemplateForm::V6:
      out += kTypedSettings;
      break;
    case TemplateForm::V7:
      out += kTypelessSettings;
      break;
  }
  return out;
}

util::MapStr DefaultIndexTemplateSettings() {
  // This list puts "lowercase" before "word_delimiter"; the fixed default templates name only the
  // latter.
  lang::Value filters = lang::Value::TypedList({lang::Value("lowercase"), lang::Value("word_delimiter")},
                                               lang::Kind::String);
  util::MapStr analyzer{{"filter", filters}, {"tokenizer", lang::Value("classic")}};
  util::MapStr analyzers{{"suggest_text_search", analyzer}};
  util::MapStr analysis{{"analyzer", analyzers}};
  return util::MapStr{{"analysis", analysis}};
}

std::string TemplateBody(TemplateForm form, const std::string& pattern, const lang::Value& settings,
                         const lang::Value& mappings) {
  util::MapStr body;
  body[PatternKey(form)] = lang::Value(pattern);
  // Only null selects the defaults; an empty map is kept and written as {}.
  body["settings"] = settings.IsNull() ? lang::Value(DefaultIndexTemplateSettings()) : settings;
  body["mappings"] = form == TemplateForm::V7 ? mappings : lang::Value(util::MapStr{{"doc", mappings}});
  return util::MustToJSONBytes(body);
}

}  // namespace framework::modules::elastic::adapter::elasticsearch
