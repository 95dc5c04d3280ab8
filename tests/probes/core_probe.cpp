// core_probe: the server's records from the command line.
//
//   core_probe json RECORD            stdin decoded into RECORD, printed as JSON
//   core_probe mapping RECORD         the {"properties": ...} of RECORD's index template
//   core_probe document               stdin as a Document: {"all_categories", "cleaned"}
//   core_probe embedding N            SetValue with N values 0.5, the Embedding printed
//   core_probe deep-research          stdin (a DeepResearchConfig or null) merged and
//                                     printed, then Validate's text on a second line
//   core_probe model-provider NAME    stdin as a ModelProvider: GetModel(NAME) (null
//                                     when none), then ValidateModels's text
//
// RECORD is a record type of the documents, assistants, chat, model and
// integration records (Document, DataSource, Integration, Config, ...).
// Secrets are encrypted under the key store at $KEYSTORE_PATH. An error or
// panic prints its text and exits 1; a usage error exits 2; "<nil>" stands
// for no error.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "core/settings.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/modules/elastic/orm/mapping.h"
#include "tests/probes/probe_help.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: core_probe json RECORD | mapping RECORD | document | embedding N | deep-research | "
    "model-provider NAME\n";

namespace {

namespace lang = framework::core::lang;

// What one record type offers the json and mapping commands. Ops<T>() fills both members, so the
// commands themselves can work without knowing the C++ type behind a RECORD name.
struct RecordOps {
  std::function<lang::Result<std::string>(const std::string&)> json;
  // A plain function pointer is enough here, since it holds the address of an instantiation of
  // lang::RecordOf; the caller gets a reference and frees nothing.
  const lang::RecordInfo& (*info)();
};

// Builds the table entry for T. The type is fixed when the lambda and the address of RecordOf<T>
// are instantiated, which lets unrelated record types share one map.
template <class T>
RecordOps Ops() {
  return RecordOps{[](const std::string& in) -> lang::Result<std::string> {
                     // A new record for each call, so nothing from an earlier decode can show up
                     // in the output. A decode error is returned as it is and Encode is then
                     // skipped.
                     T record;
                     if (lang::error err = lang::json::Decode(in, record)) return lang::Fail(err);
                     return lang::json::Encode(record);
                   },
                   &lang::RecordOf<T>};
}

// The RECORD names both commands accept. The map is built on the first call and kept for the
// process. Lookup is by exact, case-sensitive name: "Document" is found, "document" ends as a
// usage error. A new record type can be reached by json and mapping once it has an entry here.
const std::map<std::string, RecordOps>& Records() {
  static const std::map<std::string, RecordOps> records = {
      {"AIChatModuleConfig", Ops<core::AIChatModuleConfig>()},
      {"AccessControlConfig", Ops<core::AccessControlConfig>()},
      {"AiInsights", Ops<core::AiInsights>()},
      {"AppSettings", Ops<core::AppSettings>()},
      {"AppearanceConfig", Ops<core::AppearanceConfig>()},
      {"Assistant", Ops<core::Assistant>()},
      {"Attachment", Ops<core::Attachment>()},
      {"ChatMessage", Ops<core::ChatMessage>()},
      {"ChatSettings", Ops<core::ChatSettings>()},
      {"ChatStartPageConfig", Ops<core::ChatStartPageConfig>()},
      {"Config", Ops<core::Config>()},
      {"Connector", Ops<core::Connector>()},
      {"CorsConfig", Ops<core::CorsConfig>()},
      {"DataSource", Ops<core::DataSource>()},
      {"DatasourceConfig", Ops<core::DatasourceConfig>()},
      {"DeepResearchConfig", Ops<core::DeepResearchConfig>()},
      {"DeepThinkConfig", Ops<core::DeepThinkConfig>()},
      {"DefaultModel", Ops<core::DefaultModel>()},
      {"Document", Ops<core::Document>()},
      {"DocumentChunk", Ops<core::DocumentChunk>()},
      {"DocumentProcessing", Ops<core::DocumentProcessing>()},
      {"EditorInfo", Ops<core::EditorInfo>()},
      {"Embedding", Ops<core::Embedding>()},
      {"GuestAccessConfig", Ops<core::GuestAccessConfig>()},
      {"Integration", Ops<core::Integration>()},
      {"Link", Ops<core::Link>()},
      {"MCPConfig", Ops<core::MCPConfig>()},
      {"MCPServer", Ops<core::MCPServer>()},
      {"MessageChunk", Ops<core::MessageChunk>()},
      {"MessageRequest", Ops<core::MessageRequest>()},
      {"Model", Ops<core::Model>()},
      {"ModelConfig", Ops<core::ModelConfig>()},
      {"ModelId", Ops<core::ModelId>()},
      {"ModelProvider", Ops<core::ModelProvider>()},
      {"ModuleConfig", Ops<core::ModuleConfig>()},
      {"ProcessingDetails", Ops<core::ProcessingDetails>()},
      {"SSEConfig", Ops<core::SSEConfig>()},
      {"SearchSettings", Ops<core::SearchSettings>()},
      {"ServerInfo", Ops<core::ServerInfo>()},
      {"Session", Ops<core::Session>()},
      {"StdioConfig", Ops<core::StdioConfig>()},
      {"StreamableHttpConfig", Ops<core::StreamableHttpConfig>()},
      {"ToolCallItem", Ops<core::ToolCallItem>()},
      {"ToolsConfig", Ops<core::ToolsConfig>()},
      {"UploadConfig", Ops<core::UploadConfig>()},
      {"UserInfo", Ops<core::UserInfo>()},
  };
  return records;
}

std::string ReadStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

// Lets a null error be printed too, which PrintFailure cannot do. It serves the commands whose
// result is itself an error text.
std::string ErrorText(const lang::error& err) { return err ? err->Error() : "<nil>"; }

// Prints to stdout, where a caller also reads results, and returns the exit code so that call
// sites can write return PrintFailure(...). The error must be non-null, because it is
// dereferenced.
int PrintFailure(const lang::error& err) {
  std::cout << err->Error() << "\n";
  return 1;
}

int Usage() {
  std::cerr << kProbeUsage;
  return 2;
}

// Encodes before printing, so a failed encoding puts the error text on stdout and no partial JSON.
// The return value is an exit code: 0 lets a caller go on to print more, as deep-research and
// model-provider do.
template <class T>
int Print(const T& value) {
  auto out = lang::json::Encode(value);
  if (!out) return PrintFailure(out.error());
  std::cout << *out << "\n";
  return 0;
}

// Picks the command by name and argument count together. A known name with the wrong count matches
// no branch and reaches the Usage() at the end. argc includes the program name, so "core_probe
// json Document" has argc 3.
int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string op = argv[1];
  if ((op == "json" || op == "mapping") && argc == 3) {
    auto it = Records().find(argv[2]);
    if (it == Records().end()) return Usage();
    if (op == "mapping") {
      // The mapping text is parsed and written again instead of being printed directly, so text
      // that is not valid JSON is reported as a failure.
      auto parsed = lang::json::Parse(framework::modules::elastic::orm::MappingText(it->second.info()));
      if (!parsed) return PrintFailure(parsed.error());
      std::string out;
      if (lang::error err = lang::json::Write(out, *parsed)) return PrintFailure(err);
      std::cout << out << "\n";
      return 0;
    }
    auto out = it->second.json(ReadStdin());
    if (!out) return PrintFailure(out.error());
    std::cout << *out << "\n";
    return 0;
  }
  if (op == "document" && argc == 2) {
    core::Document doc;
    if (lang::error err = lang::json::Decode(ReadStdin(), doc)) return PrintFailure(err);
    // Taken before Cleanup() changes the document, so that all_categories describes the input as
    // decoded.
    const std::string categories = doc.GetAllCategories();
    doc.Cleanup();
    auto cleaned = lang::json::Encode(doc);
    if (!cleaned) return PrintFailure(cleaned.error());
    // Encoding the plain string adds the quotes and escapes it needs inside the hand-built object
    // below. Both parts are encoded before the first byte is printed, so a failure cannot leave
    // half an object on stdout.
    auto quoted = lang::json::Encode(categories);
    if (!quoted) return PrintFailure(quoted.error());
    std::cout << R"({"all_categories":)" << *quoted << R"(,"cleaned":)" << *cleaned << "}\n";
    return 0;
  }
  if (op == "embedding" && argc == 3) {
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    // Refuses text without digits, trailing characters as in "12x", negative counts and counts
    // above 1 << 20, which is 1048576. A number too large for long is clamped by strtol to the
    // largest long, where that exceeds the limit too. 0 passes and gives an empty vector.
    if (end == argv[2] || *end != '\0' || n < 0 || n > 1 << 20) return Usage();
    core::Embedding e;
    e.SetValue(std::vector<float>(static_cast<size_t>(n), 0.5f));
    return Print(e);
  }
  if (op == "deep-research" && argc == 2) {
    // Kept in a string because it is read twice: Parse finds out whether the input is null, then
    // Decode fills the record. Stdin itself could not be read a second time.
    const std::string in = ReadStdin();
    auto parsed = lang::json::Parse(in);
    if (!parsed) return PrintFailure(parsed.error());
    // Stays null when the input is JSON null, so the merge is also run for a configuration that is
    // not there, as distinct from an empty object.
    std::shared_ptr<core::DeepResearchConfig> config;
    if (!parsed->IsNull()) {
      config = std::make_shared<core::DeepResearchConfig>();
      if (lang::error err = lang::json::Decode(in, *config)) return PrintFailure(err);
    }
    // The result is dereferenced below without a check, so the merge has to return a config for
    // null input as well.
    config = core::MergeDeepResearchConfig(config);
    if (int rc = Print(*config)) return rc;
    // Validates the merged config, not the input. The text is part of the result, so a validation
    // error still exits 0.
    std::cout << ErrorText(config->Validate()) << "\n";
    return 0;
  }
  if (op == "model-provider" && argc == 3) {
    core::ModelProvider provider;
    if (lang::error err = lang::json::Decode(ReadStdin(), provider)) return PrintFailure(err);
    const core::Model* model = provider.GetModel(argv[2]);
    if (model == nullptr) {
      std::cout << "null\n";
    } else if (int rc = Print(*model)) {
      return rc;
    }
    // Runs whether or not NAME was found, and its error is printed as a result with exit code 0.
    // The output is thus the model or null, followed by this text.
    std::cout << ErrorText(provider.ValidateModels()) << "\n";
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  // Turns a lang::Panic raised anywhere below Run into its text on stdout and exit code 1, the
  // same form an ordinary error takes.
  try {
    return Run(argc, argv);
  } catch (const lang::Panic& p) {
    std::cout << p.Text() << "\n";
    return 1;
  }
}
