// enrich_probe: one enrichment processor over one run context.
//
//   enrich_probe [--engine URL] [--tika URL] [--llm URL] [--s3 URL] [--datasource JSON]...
//                [--pipeline NAME=JSON]... [--blobs DIR] [--blob ID=FILE]...
//                [--cover-step-limit DURATION] PROCESSOR CONFIG_JSON < MESSAGES_JSON_ARRAY
//
// Each element of the array on stdin is one queue message: a JSON object is
// sent as its JSON text, a string as its raw bytes. The processor is built
// from {PROCESSOR: CONFIG_JSON} and run once over a started context holding
// the messages under "messages"; the probe prints
//   {"messages":[...], "pushed":[{"queue":Q,"body":...}], "error":null|"text"}
// with the messages as written back and every push in order (a body or
// message that is a JSON object is printed as that object, anything else as
// its text). The log goes to stderr, from debug level on.
//
// Records live in memory, or with --engine in the search engine at URL (index
// prefix ".ruvo_probe_"). --datasource stores a DataSource record (its "id"
// set), --pipeline a stored pipeline definition under NAME. --tika, --llm and
// --s3 reach the processors as the run-context parameters "probe_tika",
// "probe_llm" and "probe_s3"; --llm also provides the model providers
// "standin" (OpenAI-compatible, URL/v1) and "standin-ollama" (URL) for
// `model_provider`. With --blobs every value stored in the bucket
// "file_attachments" is also written to DIR/<id>; --blob stores the bytes of
// FILE there under ID first (an uploaded attachment's bytes). With --tika a
// configuration without "tika_endpoint" gets URL as its "tika_endpoint". PROCESSOR
// "text_extraction" names "document_text_attachment_extraction". The
// attachment records that the written-back documents list (in memory) are
// printed under "attachments" by identifier. --cover-step-limit (a Go
// duration such as "2s") replaces the time limit of every child step of the
// cover processors.
//
// A processor that cannot be built prints the error's text and exits 1; a
// usage error exits 2.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "framework/core/config/config.h"
#include "framework/core/elastic/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"
#include "framework/core/queue/queue_config.h"
#include "framework/modules/elastic/adapter/construction.h"
#include "framework/modules/elastic/orm/elastic_orm.h"
#include "framework/modules/elastic/orm/orm_config.h"
#include "framework/plugins/queue/consumer/consumer.h"
#include "modules/assistant/llmchain/llmchain_test_support.h"
#include "modules/common/common.h"
#include "plugins/processors/covers/cover.h"
#include "plugins/processors/covers/covers.h"
#include "plugins/processors/embedding/embedding.h"
#include "plugins/processors/enrich_test_support.h"
#include "plugins/processors/extract_tags/extract_tags.h"
#include "plugins/processors/faces/face_extraction.h"
#include "plugins/processors/file_metadata/file_metadata.h"
#include "plugins/processors/file_type_detection/file_type_detection.h"
#include "plugins/processors/process_documents/process_documents.h"
#include "plugins/processors/summary/summary.h"
#include "plugins/processors/text_attachment_extraction/document_text.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/probe_text.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: enrich_probe [--engine URL] [--tika URL] [--llm URL] [--s3 URL] [--datasource JSON]... "
    "[--pipeline NAME=JSON]... [--blobs DIR] [--blob ID=FILE]... [--cover-step-limit DURATION] PROCESSOR "
    "CONFIG_JSON < MESSAGES_JSON_ARRAY\n";

namespace {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace pipeline = framework::core::pipeline;
namespace queue = framework::core::queue;
namespace processors = plugins::processors;

struct Args {
  std::string engine, tika, llm, s3, blobs, coverStepLimit;
  std::vector<std::string> datasources;
  std::vector<std::pair<std::string, std::string>> pipelines, blobFiles;
  std::string processor, config;
};

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

bool ParseArgs(int argc, char** argv, Args& a) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--engine") {
      if (!value(a.engine)) return false;
    } else if (arg == "--tika") {
      if (!value(a.tika)) return false;
    } else if (arg == "--llm") {
      if (!value(a.llm)) return false;
    } else if (arg == "--s3") {
      if (!value(a.s3)) return false;
    } else if (arg == "--blobs") {
      if (!value(a.blobs)) return false;
    } else if (arg == "--cover-step-limit") {
      if (!value(a.coverStepLimit) || !lang::Duration::Parse(a.coverStepLimit)) return false;
    } else if (arg == "--datasource") {
      if (!value(v)) return false;
      a.datasources.push_back(v);
    } else if (arg == "--pipeline" || arg == "--blob") {
      if (!value(v)) return false;
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return false;
      (arg == "--blob" ? a.blobFiles : a.pipelines).emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      rest.emplace_back(arg);
    }
  }
  if (rest.size() != 2) return false;
  a.processor = rest[0];
  a.config = rest[1];
  return true;
}

// The search engine as the object store, with the records' indexes.
lang::error UseEngine(const std::string& url) {
  framework::core::elastic::ElasticsearchConfig cfg;
  cfg.ID = "enrich_probe";
  cfg.Name = "enrich_probe";
  cfg.Enabled = true;
  cfg.Endpoint = url;
  cfg.Version = "auto";
  auto built = framework::modules::elastic::adapter::InitElasticInstanceWithoutMetadata(cfg);
  if (built.err) return built.err;
  framework::modules::elastic::orm::ORMConfig config;
  config.Enabled = true;
  config.IndexPrefix = ".ruvo_probe_";
  auto backend = std::make_shared<framework::modules::elastic::orm::ElasticORM>(built.value, config);
  orm::Register("elastic", backend);
  const std::string suffix = modules::common::GetSchemaSuffix();
  core::DataSource ds;
  pipeline::PipelineConfigV2 def;
  if (lang::error err = orm::RegisterSchemaWithIndexName(ds, "datasource" + suffix)) return err;
  if (lang::error err = orm::RegisterSchemaWithIndexName(def, "pipeline")) return err;
  // Identifiers as keywords and the rest mapped as the engine likes: the
  // probe needs none of the program's analysis settings.
  const lang::Map body{{"mappings", lang::Value(lang::Map{{"properties", lang::Value(lang::Map{
                           {"id", lang::Value(lang::Map{{"type", lang::Value("keyword")}})}})}})}};
  for (const std::string& index : {backend->GetIndexName(orm::RecordRef(&ds)), backend->GetIndexName(orm::RecordRef(&def))}) {
    if (lang::error err = built.value->CreateIndex(index, body)) return err;
  }
  return nullptr;
}

lang::error Store(const orm::RecordRef& record) {
  orm::ContextRef ctx = orm::NewContext();
  ctx->DirectAccess();
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  return orm::Save(ctx, record);
}

lang::error StoreRecords(const Args& a) {
  for (const std::string& json : a.datasources) {
    core::DataSource ds;
    if (lang::error err = lang::json::Decode(json, ds)) return err;
    if (ds.ID.empty()) return lang::NewError("--datasource needs an \"id\"");
    if (lang::error err = Store(&ds)) return err;
  }
  for (const auto& [name, json] : a.pipelines) {
    pipeline::PipelineConfigV2 def;
    if (lang::error err = lang::json::Decode(json, def)) return err;
    def.ID = name;
    if (def.Name.empty()) def.Name = name;
    if (lang::error err = Store(&def)) return err;
  }
  for (const auto& [id, path] : a.blobFiles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return lang::Errorf("--blob: cannot read %s", path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (lang::error err = framework::core::kv::AddValue("file_attachments", id, bytes)) return err;
  }
  return nullptr;
}

// A JSON object as itself, any other bytes as text.
lang::Value Shown(const std::string& data) {
  auto parsed = lang::json::Parse(data);
  if (parsed && parsed->IsMapLike()) return *parsed;
  return lang::Value(data);
}

int Run(const Args& a) {
  processors::testing::Stage stage(a.blobs);
  if (!a.engine.empty()) {
    // The stage's memory store stays registered but the engine, registered last, is the active one.
    if (lang::error err = UseEngine(a.engine)) {
      std::printf("%s\n", err.Error().c_str());
      return 1;
    }
  }
  if (lang::error err = StoreRecords(a)) {
    std::printf("%s\n", err.Error().c_str());
    return 1;
  }
  plugins::processors::process_documents::Register();
  plugins::processors::file_type_detection::Register();
  plugins::processors::file_metadata::Register();
  plugins::processors::embedding::Register();
  plugins::processors::extract_tags::Register();
  plugins::processors::summary::Register();
  plugins::processors::text_attachment_extraction::Register();
  plugins::processors::faces::Register();
  plugins::processors::covers::Register();
  if (!a.coverStepLimit.empty()) {
    plugins::processors::covers::Limits limits = plugins::processors::covers::CurrentLimits();
    limits.step = limits.office = *lang::Duration::Parse(a.coverStepLimit);
    plugins::processors::covers::SetLimits(limits);
  }
  if (!a.llm.empty()) {
    namespace testsupport = modules::assistant::llmchain::testsupport;
    testsupport::PutProvider("standin", "openai", a.llm + "/v1", "standin-chat", false);
    testsupport::PutProvider("standin-ollama", "ollama", a.llm, "standin-chat", false);
  }

  auto input = lang::json::Parse(probes::ReadStdin());
  if (!input || !input->IsList()) return Usage();
  std::vector<std::string> data;
  for (const lang::Value& element : input->AsList()) {
    if (element.IsString()) data.push_back(element.AsString());
    else data.push_back(probes::JSONOf(element));
  }

  auto settings = lang::json::Parse(a.config);
  if (!settings) return Usage();
  if (!a.tika.empty() && settings->IsMapLike() && !settings->Find("tika_endpoint")) {
    lang::Map withTika = settings->AsMap();
    withTika["tika_endpoint"] = lang::Value(a.tika);
    *settings = lang::Value(std::move(withTika));
  }
  const std::string name = a.processor == "text_extraction" ? "document_text_attachment_extraction" : a.processor;
  auto entry = framework::core::config::NewConfigFrom(lang::Value(lang::Map{{name, *settings}}));
  if (!entry) {
    std::printf("%s\n", entry.error().Error().c_str());
    return 1;
  }
  lang::Result<pipeline::ProcessorPtr> processor = lang::Fail(lang::NewError("not built"));
  std::string thrown;
  lang::RunGuarded([&] { processor = pipeline::NewProcessorFromEntry(*entry); },
                   [&](const lang::Panic& p) { thrown = p.Text(); });
  if (!thrown.empty() || !processor) {
    std::printf("%s\n", thrown.empty() ? processor.error().Error().c_str() : thrown.c_str());
    return 1;
  }

  auto ctx = processors::testing::RunContext(data);
  if (!a.tika.empty()) ctx->Set("probe_tika", lang::Value(a.tika));
  if (!a.llm.empty()) ctx->Set("probe_llm", lang::Value(a.llm));
  if (!a.s3.empty()) ctx->Set("probe_s3", lang::Value(a.s3));
  pipeline::Processors chain;
  chain.AddProcessor(*processor);
  lang::error err = chain.Process(ctx.get());
  if (!err && ctx->IsFailed()) err = ctx->ExitError();
  chain.Release();

  lang::List messages;
  lang::Map attachments;
  for (const std::string& m : processors::testing::DataOf(ctx.get())) {
    messages.push_back(Shown(m));
    const lang::Value* ids = messages.back().IsMapLike() ? messages.back().Find("attachments") : nullptr;
    if (!ids || !ids->IsList() || !a.engine.empty()) continue;
    for (const lang::Value& id : ids->AsList()) {
      if (!id.IsString()) continue;
      const std::string stored = stage.store->Stored("attachment", id.AsString());
      if (!stored.empty()) attachments[id.AsString()] = Shown(stored);
    }
  }
  lang::List pushed;
  for (const auto& [id, body] : stage.queue->Pushes()) {
    queue::QueueConfigPtr q = queue::GetConfigByUUID(id);
    pushed.push_back(lang::Value(lang::Map{{"queue", lang::Value(q ? q->Name : id)}, {"body", Shown(body)}}));
  }
  lang::Map out{{"messages", lang::Value(std::move(messages))},
                {"pushed", lang::Value(std::move(pushed))},
                {"attachments", lang::Value(std::move(attachments))},
                {"error", err ? lang::Value(err.Error()) : lang::Value()}};
  std::printf("%s\n", probes::JSONOf(lang::Value(std::move(out))).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  lang::log::SetLevel(lang::log::Level::Debug);
  Args a;
  if (!ParseArgs(argc, argv, a)) return Usage();
  try {
    return Run(a);
  } catch (const probes::Failure& f) {
    std::printf("%s\n", f.text.c_str());
    return 1;
  }
}
