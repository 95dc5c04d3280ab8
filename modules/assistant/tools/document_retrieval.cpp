/*
 * Finds the documents a reply is based on, in three steps that share one RAGContext and one reply
 * message. The first searches with the user's teams and ID in the context, streams the hits and
 * leaves a summary block in the RAGContext. The second gives that block to a model, matches the
 * IDs it answers with against the hits and stores the valid ones. The third loads those IDs again
 * and writes their content into the prompt inputs as "references". The steps must run in this
 * order, since each reads what the one before it left, and each adds its own details entry to the
 * reply.
 */
#include "modules/assistant/tools/document_retrieval.h"

#include <set>
#include <unordered_map>

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/legacy_query.h"
#include "framework/core/orm/query_builder.h"
#include "framework/core/security/session_user.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/common/text_cut.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/assistant/llmchain/picked_document.h"
#include "modules/assistant/llmchain/prompt_args.h"
#include "modules/common/search_body.h"
#include "modules/document/search.h"
#include "modules/llm/model_resolution.h"
#include "quillmesh/llms/options.h"

namespace modules::assistant::tools {

namespace orm = framework::core::orm;
namespace kv = framework::core::kv;
namespace global = framework::core::global;
namespace security = framework::core::security;
namespace llms = quillmesh::llms;

// Used by PickingDocuments when the picking model has no template of its own. The placeholders
// must match keys of the values map built there. The limit of 5 is a request to the model; the
// code that reads the answer does not count the picks.
const std::string_view kPickingDocumentsPrompt =
    "You are an AI assistant trained to select the most relevant documents for further processing and to answer "
    "user queries.\n"
    "We have already retrieved some documents from the backend database and invoked the tools of the MCP servers; "
    "your task is to choose the best documents for answering the query.\n"
    "\n"
    "The user has provided the following query:\n"
    "{{.query}}\n"
    "\n"
    "The primary intent behind this query is:\n"
    "{{.intent}}\n"
    "\n"
    "The following documents are fetched from database:\n"
    "{{.docs}}\n"
    "\n"
    "Rules:\n"
    "- Choose no more than 5 relevant documents.\n"
    "- Leave out documents that are unrelated to the query or whose relevance is uncertain.\n"
    "- Explain each choice briefly in 'explain'.\n"
    "- Decide only on the information given above.\n"
    "- When no document matches, output nothing.\n"
    "- Keep the output concise.\n"
    "\n"
    "Wrap the JSON result in <JSON></JSON> tags.\n"
    "For example:\n"
    "<JSON>\n"
    "[\n"
    "  {\"id\": \"cjni4ig5ir5ilbf0vmb0\", \"title\": \"the document's title\", \"explain\": \"why it was chosen\"},\n"
    "  {\"id\": \"cjni4ig5ir5ilbf0vmbg\", \"title\": \"the document's title\", \"explain\": \"why it was chosen\"}\n"
    "]\n"
    "</JSON>\n";

const lang::ContextKey<std::string> kOwnerIDKey{"owner_id"};
// A reference to the key of the security module, not a second key, so teams set here are found by
// code that reads the context through that module.
const lang::ContextKey<std::vector<std::string>>& kTeamsIDKey = security::kTeamsContextKey;

namespace {

// Bounds each summary in PickList, and with it the prompt of the picking model and the details
// stored with the reply.
constexpr size_t kPickSummaryLimit = 500;
// Fallback for both the maximum length and the maximum tokens of the picking call, when the model
// settings give none.
constexpr int kPickingDefaultLength = 32768;
constexpr std::string_view kUserProfileBucket = "user_profile";
// Go's time.Time.String().
constexpr std::string_view kTimeStringLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// Creates the optional list on first use. Entries are stored in the order of the calls; the order
// number is only recorded, not used for sorting here.
void AppendDetails(core::ChatMessage& msg, int order, std::string_view type, std::string description,
                   lang::Value payload) {
  if (!msg.Details) msg.Details.emplace();
  msg.Details->push_back(core::ProcessingDetails{order, std::string(type), std::move(description), std::move(payload)});
}

std::string JSONText(const lang::Value& v) {
  std::string out;
  // An encoding failure is logged and not passed on, so callers get whatever had been written up
  // to that point.
  if (lang::error err = lang::json::Write(out, v)) LOG_ERROR(err);
  return out;
}

// Empty fields are left out instead of being sent as empty strings, so a reference with nothing
// set becomes {}.
lang::Value SourceReference(const core::DataSourceReference& s) {
  lang::Map m;
  if (!s.Type.empty()) m.emplace("type", lang::Value(s.Type));
  if (!s.Name.empty()) m.emplace("name", lang::Value(s.Name));
  if (!s.ID.empty()) m.emplace("id", lang::Value(s.ID));
  if (!s.Icon.empty()) m.emplace("icon", lang::Value(s.Icon));
  return lang::Value(std::move(m));
}

// The total stands in the opening tag and the list follows on its own line, with the closing tag
// directly behind it: two documents give "<Payload total=2>", a line break, then
// "[...]</Payload>".
std::string Payload(size_t total, const lang::Value& list) {
  return lang::Sprintf("<Payload total=%v>\n", total) + JSONText(list) + "</Payload>";
}

lang::Value PickValues(const std::vector<llmchain::PickedDocument>& picks) {
  lang::List list;
  for (const llmchain::PickedDocument& p : picks) list.push_back(lang::FromRecord(p));
  return lang::Value(std::move(list));
}

std::string TimeText(const std::optional<lang::Time>& t) {
  if (!t) return "<nil>";
  std::string zone;
  // The offset is looked up for this very time rather than for now, so a summer date keeps its
  // summer offset when printed in winter.
  int offset = lang::LocalUtcOffset(*t, &zone);
  return lang::FormatTime(*t, kTimeStringLayout, offset, zone);
}

// The assistant's own datasource filter as a raw body whose query holds it
// in filter context, so that the search's visibility clauses are joined to
// it and never replaced.
std::optional<std::string> CustomFilterBody(const core::Assistant& a) {
  // No value means that the search is built without a raw body, which is the normal case for an
  // assistant with no filter.
  if (!a.Datasource.Enabled || a.Datasource.Filter.IsNull()) return std::nullopt;
  LOG_DEBUG("custom filter:", a.Datasource.Filter);
  lang::Map boolean;
  // Wrapping a filter F gives {"query":{"bool":{"filter":[F]}}}, so F limits the hits without
  // adding to their score.
  boolean.emplace("filter", lang::Value(lang::List{a.Datasource.Filter}));
  lang::Map query;
  query.emplace("bool", lang::Value(std::move(boolean)));
  lang::Map body;
  body.emplace("query", lang::Value(std::move(query)));
  lang::Result<std::string> filtered = ::modules::common::FilterSearchBody(JSONText(lang::Value(std::move(body))));
  if (!filtered) {
    LOG_ERRORF("custom filter refused: %v", filtered.error());
    return std::nullopt;
  }
  return *filtered;
}

}  // namespace

namespace internal {

// What the client shows while the reply runs: icon, source, title and link. Summary, category and
// date are left to PickList, which serves the model and the stored details.
std::string DisplayPayload(const std::vector<core::Document>& docs) {
  lang::List list;
  for (const core::Document& d : docs) {
    lang::Map m;
    m.emplace("icon", lang::Value(d.Icon));
    m.emplace("id", lang::Value(d.ID));
    m.emplace("source", SourceReference(d.Source));
    m.emplace("title", lang::Value(d.Title));
    m.emplace("url", lang::Value(d.URL));
    list.push_back(lang::Value(std::move(m)));
  }
  return Payload(docs.size(), lang::Value(std::move(list)));
}

lang::Value PickList(const std::vector<core::Document>& docs) {
  lang::List list;
  for (const core::Document& d : docs) {
    lang::Map m;
    m.emplace("category", lang::Value(d.Category));
    m.emplace("id", lang::Value(d.ID));
    // Cut at a character boundary, so that the text stays valid UTF-8 inside the JSON.
    m.emplace("summary", lang::Value(std::string(common::CutUTF8(d.Summary, kPickSummaryLimit))));
    m.emplace("title", lang::Value(d.Title));
    // The key is present even without a date, with null as its value, so every entry has the same
    // shape.
    m.emplace("updated", d.Updated ? lang::Value(*d.Updated) : lang::Value());
    m.emplace("url", lang::Value(d.URL));
    list.push_back(lang::Value(std::move(m)));
  }
  return lang::Value(std::move(list));
}

std::string SummaryBlock(const std::vector<core::Document>& docs) { return Payload(docs.size(), PickList(docs)); }

// Builds the block the answering prompt receives. Unlike the lists above, it carries the full
// content of each document.
std::string ReplyReferences(const std::vector<core::Document>& docs) {
  std::string out = "<REFERENCES>\n";
  for (size_t i = 0; i < docs.size(); i++) {
    const core::Document& d = docs[i];
    out += "<Doc>";
    // The number counts from 1 in the order of docs, so the first document reads "ID #1 - "
    // followed by its ID.
    out += lang::Sprintf("ID #%d - %v\n", i + 1, d.ID);
    out += lang::Sprintf("Title: %s\n", d.Title);
    // Four fields joined by single spaces inside braces. An empty one keeps its space, so a source
    // without an icon ends in " }".
    out += lang::Sprintf("Source: %s\n", "{" + d.Source.Type + " " + d.Source.Name + " " + d.Source.ID + " " +
                                             d.Source.Icon + "}");
    out += lang::Sprintf("Updated: %s\n", TimeText(d.Updated));
    out += lang::Sprintf("Category: %s\n", d.GetAllCategories());
    out += lang::Sprintf("Content: %s\n", d.Content);
    out += "</Doc>\n";
  }
  return out + "</REFERENCES>";
}

std::vector<std::string_view> Pieces(std::string_view text, size_t size) {
  // The pieces travel as JSON texts, so none may end inside a character.
  return common::SplitUTF8(text, size);
}

}  // namespace internal

// Returns the team IDs from the user's stored profile. An unmanaged setup, a missing profile or a
// profile without teams all give an empty list, whereas a missing tenant, a failed read or broken
// JSON throws a Panic, so callers must be ready for both.
std::vector<std::string> GetTeamsIDByUserID(const lang::Context& replyCtx, const std::string& userID) {
  auto e = global::Env();
  auto cfg = e ? e->GetSystemConfig() : nullptr;
  // Comes before the user is looked up, so that an unmanaged setup needs no user in the context.
  if (!cfg || !cfg->WebAppConfig.Security.Managed) return {};

  security::UserPtr user = security::MustGetUserFromContext(&replyCtx);
  auto tenant = user->GetString("tenant_id");
  if (!tenant.found) throw lang::Panic("tenant_id not found in user session");
  // Profiles are keyed by tenant and user: tenant "t1" and user "u7" give "t1:u7".
  lang::Result<kv::OptionalBytes> value = kv::GetValue(kUserProfileBucket, lang::Sprintf("%v:%v", tenant.value, userID));
  if (!value) throw lang::Panic(value.error());

  orm::ORMObjectBase profile;
  // A missing or empty value is no failure; the profile stays blank and yields no teams.
  if (*value && !(*value)->empty()) {
    if (lang::error err = lang::json::Decode(**value, profile)) throw lang::Panic(err);
  }
  std::vector<std::string> teams;
  auto [field, found] = profile.GetSystemValue("teams_id");
  if (!found || !field.IsList()) return teams;
  for (const lang::Value& item : field.AsList()) {
    // Entries of another type are skipped, so one odd value does not cost the user the remaining
    // teams.
    if (item.IsString()) teams.push_back(item.AsString());
  }
  return teams;
}

// Searches, streams the hits and records them, in that order. A failed search or send returns
// before rag and replyMsg are changed. The team lookup can also throw, so an error result is not
// the only way out.
lang::Result<std::vector<core::Document>> InitialDocumentBriefSearch(const lang::Context& replyCtx,
                                                                     const std::string& userID,
                                                                     const core::ChatMessage& reqMsg,
                                                                     core::ChatMessage& replyMsg,
                                                                     common::RAGContext& rag, int from, int size,
                                                                     core::MessageSender& sender) {
  orm::QueryBuilder builder;
  builder.From(from).Size(size);
  if (rag.AssistantCfg) {
    if (std::optional<std::string> body = CustomFilterBody(*rag.AssistantCfg)) {
      builder.SetRequestBodyBytes(std::move(*body));
      builder.EnableBodyBytes();
    }
  }
  // The query text decides on its own: an intent that has keywords but an empty query adds no
  // clauses, and the search then rests on the message text.
  if (rag.QueryIntent && !rag.QueryIntent->Query.empty()) {
    builder.Should(orm::TermsQuery("combined_fulltext", rag.QueryIntent->Keyword),
                   orm::TermsQuery("combined_fulltext", rag.QueryIntent->Query));
  }
  // Works on a copy, so the team and owner values reach the search but not the caller's context.
  lang::Context ctx = replyCtx;
  // Teams are set only when there are some, so the search can find the key absent; the owner ID
  // below is set in every case.
  if (std::vector<std::string> teams = GetTeamsIDByUserID(replyCtx, userID); !teams.empty()) {
    ctx = lang::WithValue(ctx, kTeamsIDKey, std::move(teams));
  }
  ctx = lang::WithValue(ctx, kOwnerIDKey, userID);

  std::vector<core::Document> docs;
  auto found = document::QueryDocuments(ctx, builder, reqMsg.Message, rag.Datasource, rag.IntegrationID, rag.Category,
                                        rag.Subcategory, rag.RichCategory, std::string(document::kSearchTypeKeyword),
                                        3, &docs);
  if (!found) {
    LOG_ERROR(found.error());
    return lang::Fail(found.error());
  }

  // Held in a named variable for the whole loop, because the pieces are string_views and own no
  // text.
  const std::string payload = internal::DisplayPayload(docs);
  int64_t seq = 0;
  for (std::string_view piece : internal::Pieces(payload, kFetchSourcePieceSize)) {
    // Each piece takes the next number, starting at 0, so a payload cut in three goes out as 0, 1
    // and 2.
    if (lang::error err =
            sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkFetchSource, piece, seq++)) {
      LOG_ERROR(err);
      return lang::Fail(err);
    }
  }
  // Input for PickingDocuments, which puts this block into its prompt; without it the model would
  // have no documents to choose from.
  rag.SourceDocsSummaryBlock = internal::SummaryBlock(docs);
  // The stored entry uses the fuller PickList rather than the payload just streamed, so the two
  // differ in their fields.
  AppendDetails(replyMsg, common::kDetailsOrderFetchSource, common::kChunkFetchSource, "", internal::PickList(docs));
  return docs;
}

// Has a model choose among docs and returns copies of the chosen ones. Failures leave in two ways:
// a failed first send, prompt or model setup throws a Panic, while an unresolved model, a failed
// generation or an unreadable answer comes back as an error.
lang::Result<std::vector<core::Document>> PickingDocuments(const lang::Context& replyCtx,
                                                           const core::ChatMessage& reqMsg,
                                                           core::ChatMessage& replyMsg, common::RAGContext& rag,
                                                           const std::vector<core::Document>& docs,
                                                           core::MessageSender& sender) {
  // Ends before any chunk is sent or a model is called, and leaves rag.PickedDocIDS as it was.
  if (docs.empty()) return std::vector<core::Document>{};
  // An empty chunk numbered 0 opens the step, before the slow model call. The callback raises seq
  // before sending, so the model's text starts at 1.
  if (lang::error err = sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkPickSource, "", 0)) {
    throw lang::Panic(err);
  }

  // Points into the assistant config held by rag and stays null without deep think settings, so
  // each use below has to allow for null.
  const core::ModelConfig* model = nullptr;
  if (rag.AssistantCfg && rag.AssistantCfg->DeepThinkCfg) model = &rag.AssistantCfg->DeepThinkCfg->PickingDocModel;
  std::string_view tmpl = kPickingDocumentsPrompt;
  if (model && model->Prompt && !model->Prompt->PromptTemplate.empty()) tmpl = model->Prompt->PromptTemplate;

  // Both names carry the summary block, so templates written for either render.
  std::map<std::string, lang::Value> values = {
      {"query", lang::Value(reqMsg.Message)},
      {"intent", lang::Value(rag.QueryIntent ? JSONText(lang::FromRecord(*rag.QueryIntent)) : "null")},
      {"docs", lang::Value(rag.SourceDocsSummaryBlock)},
      {"summary", lang::Value(rag.SourceDocsSummaryBlock)},
  };
  // Without a query intent the template receives the text "null", so the intent line of the prompt
  // is still filled.
  auto prompt = llmchain::GetPromptStringByTemplateArgs(model, tmpl, {"query", "intent", "summary"}, values);
  if (!prompt) throw lang::Panic(prompt.error());
  std::vector<llms::MessageContent> messages = {llmchain::SystemTextParts(*prompt)};
  LOG_DEBUG("start filtering documents");

  core::ModelId chosen;
  if (model) chosen = core::ModelId{model->ProviderID, model->Name};
  // Called even when no model is set, with an empty choice, so that a default from the settings
  // can step in. No value means that there is neither.
  std::optional<core::ModelId> resolved = ::modules::llm::ResolveAssistantModel(::modules::llm::ModelUsePickingDoc, &chosen);
  if (!resolved) return lang::Fail(lang::NewError("no picking-doc model configured and no default in settings"));
  auto llm = llmchain::SimplyGetLLM(resolved->ProviderID, resolved->ID, "");
  if (!llm) throw lang::Panic(llm.error());
  LOG_TRACE(*prompt);

  core::ModelConfig settings = model ? *model : core::ModelConfig{};
  std::string output;
  int64_t seq = 0;
  // Keeps the text before sending it, since the picks are parsed from output once the stream ends.
  // Empty deltas return early and use up no number, so the sequence has no gaps. A failed send is
  // handed back to the model call as its error.
  auto onDelta = [&](const lang::Context&, std::string_view delta) -> lang::error {
    if (delta.empty()) return nullptr;
    seq++;
    output += delta;
    return sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkPickSource, delta, seq);
  };
  auto answer = (*llm)->GenerateContent(replyCtx, messages,
                                        {llms::WithMaxLength(llmchain::GetMaxLength(settings, kPickingDefaultLength)),
                                         llms::WithMaxTokens(llmchain::GetMaxTokens(settings, kPickingDefaultLength)),
                                         llms::WithStreamingFunc(onDelta)});
  if (!answer) return lang::Fail(answer.error());

  LOG_DEBUG(output);
  // Reads the text gathered by the callback; the returned answer serves only to detect failure.
  auto picks = llmchain::PickedDocumentFromString(output);
  if (!picks) return lang::Fail(picks.error());
  LOG_DEBUG("filter document results:", PickValues(*picks));

  // Holds pointers into docs, which the caller keeps alive for the whole call. If an ID occurs
  // twice, emplace keeps the first document.
  std::unordered_map<std::string, const core::Document*> byID;
  for (const core::Document& d : docs) byID.emplace(d.ID, &d);
  std::vector<std::string> ids;
  std::vector<core::Document> picked;
  std::vector<llmchain::PickedDocument> valid;
  // Follows the model's order and drops IDs it made up. With hits A, B, C and picks B, X, A, the
  // result is B, A, and the three lists stay in step.
  for (const llmchain::PickedDocument& p : *picks) {
    auto it = byID.find(p.ID);
    if (it == byID.end()) {
      LOG_ERROR("wrong doc id, doc is missing");
      continue;
    }
    ids.push_back(p.ID);
    picked.push_back(*it->second);
    valid.push_back(p);
    LOG_DEBUG("pick doc:", p.ID, ",", p.Title);
  }
  // Stores only the picks that matched a hit, so the reply never lists a document that was not
  // found.
  AppendDetails(replyMsg, common::kDetailsOrderPickSource, common::kChunkPickSource, "", PickValues(valid));
  // FetchDocumentInDepth loads exactly these IDs. If every pick was dropped, the list is empty and
  // that step does nothing.
  rag.PickedDocIDS = std::move(ids);
  LOG_DEBUG("valid picked document results:", PickValues(valid));
  return picked;
}

// Loads the picked documents afresh and hands their content to the prompt. Only a failed send is
// returned as an error; a failed load lets the reply go on without documents.
lang::error FetchDocumentInDepth(const lang::Context&, const core::ChatMessage&, core::ChatMessage& replyMsg,
                                 const common::RAGContext& rag, std::map<std::string, lang::Value>& inputValues,
                                 core::MessageSender& sender) {
  // With nothing picked, no details entry is added and inputValues gets no "references" key,
  // unlike the case of a failed load.
  if (rag.PickedDocIDS.empty()) return nullptr;
  orm::Query q;
  q.Size = kDeepReadLimit;
  q.Conds = orm::And(orm::InStringArray("_id", rag.PickedDocIDS));
  std::vector<core::Document> docs;
  if (auto found = orm::SearchWithJSONMapper(&docs, q); !found) {
    LOG_ERROR(lang::Errorf("failed to fetch documents: %w", found.error()));
    // Drops anything a failed search may have left behind, so the references are either from a
    // complete load or empty.
    docs.clear();
  }
  // Holds the limit here as well, whatever number of records the search returned, which bounds the
  // size of the references.
  if (docs.size() > static_cast<size_t>(kDeepReadLimit)) docs.resize(kDeepReadLimit);

  std::string lines;
  for (const core::Document& d : docs) {
    std::string line = "Analyzing:  " + d.Title + "\n";
    // Collects the same lines the client sees, so the stored entry repeats the progress shown
    // during the reply.
    lines += line;
    if (lang::error err = sender.SendChunkMessage(common::kMessageTypeAssistant, common::kChunkDeepRead, line, 0)) {
      return err;
    }
  }
  AppendDetails(replyMsg, common::kDetailsOrderDeepRead, common::kChunkDeepRead, std::move(lines), {});
  // Set even when docs is empty; the value is then just the opening and closing REFERENCES tags,
  // and a template that names the key still finds it.
  inputValues["references"] = lang::Value(internal::ReplyReferences(docs));
  return nullptr;
}

}  // namespace modules::assistant::tools
