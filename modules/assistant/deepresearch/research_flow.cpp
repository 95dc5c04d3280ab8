/*
 * Runs the research graph over one State and turns the outcome into a stored attachment, a closing
 * chunk and the reply's payload. RunDeepResearchWith drives it: it fills the State, invokes the
 * nodes under an optional time limit, picks the text for the configured format, saves it and then
 * announces it. Failures on that path leave as thrown panics, so the chunks are copied to the
 * reply by a destructor and not by a last statement. Register hands the entry point to the service
 * module.
 */
#include "modules/assistant/deepresearch/research_flow.h"

#include "framework/core/kv/kv.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/uuid.h"
#include "modules/assistant/service/flow.h"
#include "modules/attachment/blob_store.h"
#include "modules/common/app_config.h"

namespace modules::assistant::deepresearch {

namespace json = lang::json;
namespace orm = framework::core::orm;
namespace kv = framework::core::kv;
namespace util = framework::core::util;

namespace {

std::string indented(const lang::Value& v) {
  std::string out;
  (void)json::WriteIndent(out, v, "", "  ");
  return out;
}

// Encodes the record and parses it back, since the indenting writer takes a Value. If encoding
// fails the result is empty; if parsing fails it is the unindented encoding. It serves the closing
// log message only.
template <class T>
std::string indentedRecord(const T& v) {
  auto encoded = json::Encode(v);
  if (!encoded) return "";
  auto parsed = json::Parse(*encoded);
  return parsed ? indented(*parsed) : *encoded;
}

// Cuts at the last dot, so "Plan 1.2.md" gives "Plan 1.2". saveReport appends an extension to each
// name, so a dot inside the title survives.
std::string withoutExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Appends the chunks sent so far to the reply's details, on every way out.
struct DetailsOnExit {
  // Both are references, so the State and the reply have to outlive this object.
  State& state;
  core::ChatMessage& reply;
  ~DetailsOnExit() {
    if (state.Chunks.empty()) return;
    lang::List chunks;
    for (const ChunkRecord& c : state.Chunks) chunks.push_back(lang::FromRecord(c));
    core::ProcessingDetails d;
    d.Order = 10;
    d.Type = "deep_research";
    d.Payload = lang::Value(std::move(chunks));
    // Details is optional: it is created only when missing, so entries already there are kept and
    // this one goes to the end.
    if (!reply.Details) reply.Details.emplace();
    reply.Details->push_back(std::move(d));
  }
};

}  // namespace

lang::error Graph::Invoke(const lang::Context& ctx, State& state) const {
  for (const GraphNode& node : nodes_) {
    // A limit that runs out inside a node shows up here only before the next one. Nothing is
    // checked after the last node, so a reporter that returns no error still counts as a success.
    if (ctx.Done()) return lang::Errorf("error in node %s: %w", node.Name, ctx.Err());
    if (lang::error err = node.Run(ctx, state)) return lang::Errorf("error in node %s: %w", node.Name, err);
  }
  return nullptr;
}

lang::Result<Graph> NewGraph() {
  return Graph({{"planner", "Research planning node", &PlannerNode},
                {"researcher", "Research execution node", &ResearcherNode},
                {"reporter", "Report generation node", &ReporterNode}});
}

// For "pdf" the bytes come from `pdf` and `report` is ignored; any other format stores `report`
// and also keeps it in Text. A format that is neither "pdf" nor "html" is saved as Markdown. Size
// counts bytes, not characters.
core::Attachment saveReport(const lang::Context& ctx, std::string_view format, const std::string& report,
                            const std::string& pdf, const std::string& title) {
  core::Attachment a;
  a.ID = util::GetUUID();
  std::string bytes;
  if (format == "pdf") {
    a.Name = title + ".pdf";
    a.MimeType = "application/pdf";
    a.Size = static_cast<int64_t>(pdf.size());
    bytes = pdf;
  } else {
    if (format == "html") {
      a.Name = title + ".html";
      a.MimeType = "text/html; charset=UTF-8";
    } else {
      a.Name = title + ".md";
      a.MimeType = "text/markdown; charset=UTF-8";
    }
    a.Text = report;
    a.Size = static_cast<int64_t>(report.size());
    bytes = report;
  }
  a.Icon = "book-open";
  a.URL = "/attachment/" + a.ID;
  // The record is saved before the bytes, so if this fails nothing is written to the bucket. Both
  // use a.ID, which is also the last part of the URL.
  if (lang::error err = orm::Save(orm::NewContextWithParent(ctx), &a)) {
    throw lang::Panic(lang::Errorf("failed to save report: %v", err));
  }
  if (lang::error err = kv::AddValue(attachment::kFileAttachmentsBucket, a.ID, bytes)) throw lang::Panic(err);
  return a;
}

// The only value returned is nullptr; callers must expect a lang::Panic for failures.
// `attachments` may be null, which leaves the State without any.
lang::error RunDeepResearchWith(const lang::Context& parent, const std::string& query,
                                const core::DeepResearchConfig& config, core::ChatMessage& replyMsg,
                                core::MessageSender& sender, const std::vector<core::Attachment>* attachments,
                                ModelGetter getLLM) {
  LOG_INFOF("Starting Deep-Research research agent, query: %s\n", query);
  State state;
  state.Request.Query = query;
  state.Config = config;
  state.Sender = &sender;
  if (attachments) state.Attachments = *attachments;
  state.GetLLM = std::move(getLLM);
  // Declared after `state`, so it is destroyed first, while the chunks still exist. It has to
  // stand before the first throw below to cover that way out as well.
  DetailsOnExit details{state, replyMsg};

  auto graph = NewGraph();
  if (!graph) throw lang::Panic(lang::Errorf("Failed to create graph: %v", graph.error()));

  lang::Context ctx = parent;
  // Does nothing by default, so the call after Invoke is valid even when no limit was set.
  lang::CancelFunc cancel = [] {};
  // A Timeout that does not parse, or is zero or negative, sets no limit of its own; only the
  // parent context can then stop the run.
  if (auto limit = lang::Duration::Parse(config.Timeout); limit && limit->Nanoseconds() > 0) {
    std::tie(ctx, cancel) = lang::WithTimeout(parent, *limit);
  }
  lang::error err = graph->Invoke(ctx, state);
  // Comes before the error check so that the limit is released whether the nodes succeeded or not.
  cancel();
  if (err) throw lang::Panic(lang::Errorf("Graph execution failed: %v", err));
  LOG_INFO("\n=== Final Report ===");
  LOG_INFO(state.MarkdownReport);

  std::string format = config.ReportFormat.empty() ? "markdown" : config.ReportFormat;
  std::string report = state.MarkdownReport;
  // A format other than "html" or "pdf" keeps the Markdown text here, in line with the choice
  // saveReport makes.
  if (format == "html") report = state.HTMLReport;
  if (format == "pdf" && state.PDFReport.empty()) {
    // Keep the written work, but do not pass an empty PDF off as a report.
    core::Attachment kept = saveReport(parent, "markdown", state.MarkdownReport, "", state.ReportTitle);
    LOG_WARNF("the Markdown of a report without PDF is kept at %s", kept.URL);
    throw lang::Panic(lang::Errorf("PDF generation failed: %v", state.PDFError));
  }
  core::Attachment saved = saveReport(parent, format, report, state.PDFReport, state.ReportTitle);

  lang::Map payload;
  payload["title"] = lang::Value(withoutExtension(saved.Name));
  payload["url"] = lang::Value(saved.URL);
  payload["created"] = lang::Value(saved.Created ? lang::FormatTime(*saved.Created, lang::kRFC3339) : std::string());
  payload["attachment"] = lang::Value(saved.ID);
  payload["format"] = lang::Value(format);
  auto cfg = ::modules::common::AppConfig();
  // Only a site-relative link gets the endpoint in front: endpoint E and "/attachment/x" give
  // "E/attachment/x".
  if (cfg && cfg->ServerInfo && !cfg->ServerInfo->Endpoint.empty() && saved.URL.starts_with("/")) {
    payload["url"] = lang::Value(cfg->ServerInfo->Endpoint + saved.URL);
  }
  std::string sent;
  (void)json::Write(sent, lang::Value(payload));
  state.sendAndCollect("research_reporter_end", sent);
  // Puts the relative link back for the reply's payload. This must follow the write to `sent`,
  // since the chunk carries the link with the endpoint.
  payload["url"] = lang::Value(saved.URL);

  std::string lengths;
  if (format == "pdf") {
    lengths = "  PDFReport length: " + std::to_string(state.PDFReport.size());
  } else if (format == "html") {
    lengths = "  HTMLReport length: " + std::to_string(state.HTMLReport.size());
  } else {
    lengths = "  MarkdownReport length: " + std::to_string(state.MarkdownReport.size());
  }
  LOG_INFO("Report generation completed:\n" + lengths + "\n  chapters: " +
           std::to_string(state.ChapterOutline.size()) + "\n" + indentedRecord(state.ChapterOutline) +
           "\n  chapter contents: " + std::to_string(state.ChapterContents.size()) + "\n" +
           indentedRecord(state.ChapterContents));
  // An empty report is only logged; the attachment is already stored and the run still ends
  // normally.
  if (state.MarkdownReport.empty()) LOG_ERROR("  WARNING: MarkdownReport is empty!");
  replyMsg.Payload = lang::Value(std::move(payload));
  return nullptr;
}

// The request message is not used. The null getter leaves State.GetLLM empty, which is the one
// difference from a run with a getter passed in.
lang::error RunDeepResearchV2(const lang::Context& ctx, const std::string& query,
                              const core::DeepResearchConfig& config, const core::ChatMessage&,
                              core::ChatMessage& replyMsg, core::MessageSender& sender,
                              const std::vector<core::Attachment>* attachments) {
  return RunDeepResearchWith(ctx, query, config, replyMsg, sender, attachments, nullptr);
}

void Register() { service::SetDeepResearchFlow(&RunDeepResearchV2); }

}  // namespace modules::assistant::deepresearch
