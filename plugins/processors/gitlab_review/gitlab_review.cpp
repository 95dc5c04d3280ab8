/*
 * Turns a GitLab merge request event into the pipeline's document and, where the settings ask for
 * it, into an AI review posted on the merge request. New checks the settings and reads GitLab's
 * version, which later decides how review lists the changed files. Process sets the title, runs
 * review, then fills in the other fields and stores the document, so a review error means no
 * update. reviewBatches collects one summary per batch, and review joins them for the report that
 * postReply sends. Requests to GitLab all pass through ExecuteRequest, which adds the token and
 * picks the route.
 */
#include "plugins/processors/gitlab_review/gitlab_review.h"

#include <algorithm>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/util/json.h"
#include "framework/core/util/url_escape.h"
#include "framework/core/util/uuid.h"
#include "modules/assistant/service/chat_message.h"
#include "plugins/connectors/common/rest/rest.h"

namespace plugins::processors::gitlab_review {

namespace errors = framework::core::errors;
namespace httpclient = framework::core::api::httpclient;
namespace rest = plugins::connectors::common::rest;
namespace util = framework::core::util;
namespace assistant = modules::assistant::service;

namespace {

// Limit for one batch's summary, not for the whole review: a merge request with three batches may
// spend up to three times this before the report starts.
constexpr auto kSummaryTimeout = lang::Duration::Seconds(300);
constexpr auto kReportTimeout = lang::Duration::Seconds(600);

std::string Project(const MergeRequestEvent& e) { return std::to_string(e.Project.ID); }
// The IID is the number GitLab counts within a project, so it identifies a merge request only
// together with Project(e), as in the URLs built below.
std::string MR(const MergeRequestEvent& e) { return std::to_string(e.ObjectAttributes.IID); }

// A GitLab error object: {"message": ...} or {"error": ...} at the top.
bool IsErrorBody(std::string_view body) {
  lang::Value v;
  // Text that isn't JSON, or JSON that isn't an object, counts as no error here. A page of diffs
  // is an array and so passes; for a non-JSON body ExecuteRequest has the status alone to go by.
  if (lang::json::Decode(body, v) || !v.IsMapLike()) return false;
  return v.Find("message") != nullptr || v.Find("error") != nullptr;
}

// Runs one assistant call under its own deadline, derived from the parent so that cancelling the
// pipeline run also ends the call. The answer is held in a local so that cancel() can release the
// timer before returning, whether the call worked or not.
lang::Result<std::string> Ask(const lang::Context& parent, lang::Duration limit, const std::string& user,
                              const std::string& assistantID, const std::string& message,
                              const std::map<std::string, lang::Value>& inputs) {
  auto [ctx, cancel] = lang::WithTimeout(parent, limit);
  auto answer = assistant::AskAssistantSync(ctx, user, assistantID, message, inputs);
  cancel();
  return answer;
}

}  // namespace

std::string JoinAPIURL(std::string_view endpoint, std::string_view path,
                       const std::map<std::string, std::string>& query) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The path goes in as given and only query values and keys are escaped, so a caller must escape
  // variable path segments first, as reviewBatches does for file names.
  std::string url = std::string(endpoint) + "/" + std::string(path);
  if (!query.empty()) {
    url += "?";
    bool first = true;
    for (const auto& [k, v] : query) {
      if (!first) url += "&";
      first = false;
      url += util::EscapeUnreserved(k) + "=" + util::EscapeUnreserved(v);
    }
  }
  LOG_DEBUG("gitlab api url:", url);
  return url;
}

// The budget counts bytes of the original text, and the dots come on top, so a result can be n + 3
// bytes long. Example: "abcdef" with n = 3 gives "abc...", while "abc" with n = 3 comes back
// unchanged.
std::string CutToBudget(std::string_view text, int64_t n) {
  if (n < 0) n = 0;
  if (static_cast<int64_t>(text.size()) <= n) return std::string(text);
  // The text is longer than n here, so text[cut] is a valid index. It is the first byte dropped:
  // if that is a continuation byte, the cut lies inside a letter.
  size_t cut = static_cast<size_t>(n);
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// Actions are compared whole and case-sensitively, unlike the OnEvents test in Process, which
// searches for substrings. An unlisted action such as "merge" ends up in the general form with its
// name in brackets.
std::string TitleFor(const MergeRequestEvent& e) {
  const std::string& action = e.ObjectAttributes.Action;
  const std::string& user = e.User.Name;
  const std::string& title = e.ObjectAttributes.Title;
  if (action == "open") return lang::Sprintf("[%v] Created MR: %v", user, title);
  if (action == "close") return lang::Sprintf("[%v] Closed MR: %v", user, title);
  if (action == "reopen") return lang::Sprintf("[%v] Reopened MR: %v", user, title);
  if (action == "update") return lang::Sprintf("[%v] Updated MR: %v", user, title);
  return lang::Sprintf("[%v] Perform [%v] on MR: %v", user, action, title);
}

// Entries must equal the id or the path in full: "4" does not admit project 42, nor "team" the
// project "team/app". An empty list admits nothing. The check for an empty path keeps a blank
// entry from matching an event that carries no path.
bool ProjectAllowed(const std::vector<std::string>& allowed, const EventProject& project) {
  const std::string id = std::to_string(project.ID);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    return a == id || (!project.PathWithNamespace.empty() && a == project.PathWithNamespace);
  });
}

// Builds the processor in a fixed order: settings, checks, client, then the version request, which
// already needs the settings and the client in place. Failure at any of these checks or in the
// version request means no processor. A null cfg leaves the defaults of Config standing.
lang::Result<pipeline::ProcessorPtr> Processor::New(const config::Config& cfg) {
  Config c;
  if (cfg) {
    if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
  }
  // reviewBatches divides by this value, so zero must be stopped here, before a processor exists.
  if (c.MaxBatchSize < 1) return lang::Fail(lang::Errorf("max_batch_size must be at least 1, got %d", c.MaxBatchSize));
  if (c.AllowedProjects.empty()) {
    LOG_WARN("gitlab_incoming_message has no allowed_projects; no merge request will be reviewed");
  }
  // The log gets a copy with the token masked; c itself keeps the real one for the requests.
  Config shown = c;
  if (!shown.Token.empty()) shown.Token = "***";
  LOG_DEBUG("load config:", util::MustToJSONBytes(shown));
  auto p = std::shared_ptr<Processor>(new Processor(std::move(c)));
  p->client_ = httpclient::GetHttpClient(p->config_.HttpClient);
  if (p->config_.ViaCurl) {
    auto env = framework::core::global::Env();
    auto sys = env ? env->GetSystemConfig() : nullptr;
    // The empty iterator only gives both branches one type. It is not compared with end() when sys
    // is null, because the condition below tests sys first.
    auto it = sys ? sys->HTTPClientConfig.find(p->config_.HttpClient) : decltype(sys->HTTPClientConfig)::iterator{};
    if (sys && it != sys->HTTPClientConfig.end() && it->second.TLSConfig.TLSInsecureSkipVerify) {
      LOG_WARNF("gitlab_incoming_message sends through curl with certificate checks off (http_client [%v])",
                p->config_.HttpClient);
    }
  }
  // Also serves as a check of endpoint and token at build time, as a refused or failed request
  // ends construction here. It runs on a background context, since no pipeline context is passed
  // to New.
  auto body = p->get(lang::Background(), "/api/v4/version");
  if (!body) return lang::Fail(body.error());
  LOG_DEBUG("gitlab version: " + *body);
  GitlabVersion v;
  if (lang::error err = lang::json::Decode(*body, v)) return lang::Fail(err);
  auto parsed = util::ParseSemantic(v.Version);
  if (!parsed) return lang::Fail(parsed.error());
  p->version_ = *parsed;
  return pipeline::ProcessorPtr(p);
}

// Takes the request by value, so the token header is added to a private copy. Both routes fill the
// same HTTPResult, which lets one check below decide about failure for either.
lang::Result<HTTPResult> Processor::ExecuteRequest(const lang::Context& ctx, CurlRequest req) const {
  req.Header.emplace_back("PRIVATE-TOKEN", config_.Token);
  HTTPResult res;
  if (!config_.ViaCurl) {
    httpclient::Request hr;
    hr.Method = req.Method;
    hr.URL = req.URL;
    hr.Header = req.Header;
    hr.Body = req.Body;
    auto got = client_->Do(ctx, hr);
    if (!got) return lang::Fail(got.error());
    res.StatusCode = got->StatusCode;
    res.Body = std::move(got->Body);
  } else {
    auto env = framework::core::global::Env();
    auto sys = env ? env->GetSystemConfig() : nullptr;
    if (!sys) return lang::Fail(errors::New("http client config was missing"));
    auto it = sys->HTTPClientConfig.find(config_.HttpClient);
    // A missing client entry fails the request instead of sending it with default TLS settings,
    // which could lack the configured certificate or key.
    if (it == sys->HTTPClientConfig.end()) return lang::Fail(errors::New("http client config was missing"));
    const auto& tls = it->second.TLSConfig;
    CurlTLS curlTLS{tls.TLSCertFile, tls.TLSKeyFile, tls.TLSCertPassword.Get(), tls.TLSInsecureSkipVerify};
    auto got = ExecuteRequestViaCurl(ctx, req, curlTLS);
    if (!got) return lang::Fail(got.error());
    res.StatusCode = got->StatusCode;
    res.Body = std::move(got->Body);
  }
  // The body is checked as well as the status, so a reply of 200 holding {"message": "..."} is a
  // failure too. The error quotes at most 512 bytes of the body, plus the dots.
  if (res.StatusCode >= 400 || IsErrorBody(res.Body)) {
    return lang::Fail(lang::Errorf("gitlab request %s %s failed with status %d: %s", req.Method, req.URL,
                                   res.StatusCode, CutToBudget(res.Body, 512)));
  }
  return res;
}

// Returns the body alone, since ExecuteRequest has already turned bad statuses into errors. The
// method is left at CurlRequest's default.
lang::Result<std::string> Processor::get(const lang::Context& ctx, const std::string& path,
                                         const std::map<std::string, std::string>& query) const {
  CurlRequest req;
  req.URL = JoinAPIURL(config_.Endpoint, path, query);
  auto res = ExecuteRequest(ctx, std::move(req));
  if (!res) return lang::Fail(res.error());
  return std::move(res->Body);
}

// An absent body or document is not an error: the step does nothing and the pipeline goes on. A
// body that can't be decoded is an error.
lang::error Processor::Process(pipeline::Context* ctx) {
  auto body = ctx->GetBytes("body_bytes");
  if (!body.found) return nullptr;
  const lang::Value held = ctx->Get("document");
  // The record type must be exactly core::Document, as the cast below relies on it without a
  // further check.
  if (!held.IsRecord() || held.record_info() != &lang::RecordOf<core::Document>()) {
    LOG_DEBUG("document not found, skip processing");
    return nullptr;
  }
  // Works on a copy, which replaces the context's document only at the final Set. Each earlier
  // error return therefore skips the update altogether.
  core::Document doc = *static_cast<const core::Document*>(held.record_object());
  MergeRequestEvent event;
  if (lang::error err = lang::json::Decode(body.value, event)) return err;
  LOG_DEBUG("merge request event:", util::MustToJSONBytes(event));
  doc.Title = TitleFor(event);

  const std::string& action = event.ObjectAttributes.Action;
  // Each setting is searched for inside the action, so "open" selects "reopen" as well as "open".
  // An empty entry would match every action.
  const bool wanted = std::any_of(config_.OnEvents.begin(), config_.OnEvents.end(),
                                  [&](const std::string& e) { return action.find(e) != std::string::npos; });
  if (wanted) {
    // A project off the list loses only the review; its document is still filled in and stored
    // below.
    if (!ProjectAllowed(config_.AllowedProjects, event.Project)) {
      LOG_INFOF("project [%v] is not in allowed_projects, skip review", event.Project.ID);
    } else if (lang::error err = review(ctx->CancelContext(), doc, event)) {
      return err;
    }
  }

  // A new ID for each run, so the same event delivered twice yields two documents.
  doc.ID = util::GetUUID();
  doc.Category = event.Repository.Name;
  doc.Metadata["project_id"] = lang::Value(event.Project.ID);
  doc.Metadata["action"] = lang::Value(action);
  doc.Metadata["mr_id"] = lang::Value(event.ObjectAttributes.IID);
  doc.Metadata["target_branch"] = lang::Value(event.ObjectAttributes.TargetBranch);
  // Keeps the body as received, including parts that MergeRequestEvent has no members for.
  doc.Payload["raw_event"] = lang::Value(body.value);
  ctx->Set("document", lang::FromRecord(std::move(doc)));
  return nullptr;
}

// Collects batch summaries, has them merged into one report and posts it. Majors above 15 are read
// page by page from /diffs, older ones in a single call to /changes; both end in reviewBatches
// with pairs of old path and diff record, so the rest is shared.
lang::error Processor::review(const lang::Context& ctx, const core::Document& doc,
                              const MergeRequestEvent& event) const {
  const std::string base = "/api/v4/projects/" + Project(event) + "/merge_requests/" + MR(event);
  const bool older = version_.Major() <= 15;
  std::string details;
  std::vector<std::string> summaries;
  if (!older) {
    // The details are extra context for the assistants, so a failed request leaves them empty and
    // the review continues. On the older route they stay empty throughout.
    if (auto d = get(ctx, base)) details = std::move(*d);
    // Ends on an empty page or a short one. With PageSize 10, 23 files come as 10, 10 and 3, and
    // the third page ends the loop; 20 files need a third request, which comes back empty.
    for (int page = 1;; ++page) {
      LOG_INFOF("Processing MR diffs, page: %d", page);
      auto body = get(ctx, base + "/diffs",
                      {{"per_page", std::to_string(config_.PageSize)}, {"page", std::to_string(page)}});
      if (!body) return body.error();
      std::vector<MRDiff> diffs;
      if (lang::error err = lang::json::Decode(*body, diffs)) return err;
      if (diffs.empty()) break;
      std::vector<std::pair<std::string, lang::Value>> files;
      for (auto& d : diffs) files.emplace_back(d.OldPath, lang::FromRecord(d));
      if (lang::error err = reviewBatches(ctx, doc, event, details, summaries, page, files)) return err;
      // A page shorter than asked for is the last one.
      if (static_cast<int>(diffs.size()) < config_.PageSize) break;
    }
  } else {
    LOG_INFOF("Processing MR diffs, page: %d", 1);
    auto body = get(ctx, base + "/changes");
    if (!body) return body.error();
    MergeRequestV12 mr;
    if (lang::error err = lang::json::Decode(*body, mr)) return err;
    if (mr.Changes.empty()) return errors::New("skip processing for empty diff");
    std::vector<std::pair<std::string, lang::Value>> files;
    for (auto& c : mr.Changes) files.emplace_back(c.OldPath, lang::FromRecord(c));
    if (lang::error err = reviewBatches(ctx, doc, event, details, summaries, 1, files)) return err;
  }
  // Reached when there were no files, or when each batch failed or had an empty answer. Nothing is
  // posted, and the document is still stored.
  if (summaries.empty()) {
    LOG_INFO("no summary for this MR");
    return nullptr;
  }
  LOG_INFO("Generating final MR review report...");
  std::string joined;
  for (size_t i = 0; i < summaries.size(); ++i) joined += (i ? "\n\n\n" : "") + summaries[i];
  const std::map<std::string, lang::Value> inputs = {
      {"merge_request_details", lang::Value(CutToBudget(details, config_.MaxInputLength))},
      {"all_page_summaries", lang::Value(joined)},
      {"summary_count", lang::Value(static_cast<int64_t>(summaries.size()))},
  };
  auto report = Ask(ctx, kReportTimeout, doc.GetOwnerID(), config_.ReportAssistant, "Final MR Review Report", inputs);
  if (!report) {
    LOG_ERRORF("Final report generation error: %v", report.error());
    return report.error();
  }
  if (report->empty()) return nullptr;
  LOG_INFO("Posting final AI review to GitLab...");
  // A failed post becomes an error of the whole step only for majors above 15; for older servers
  // the document is stored regardless.
  if (lang::error err = postReply(ctx, event, *report)) {
    if (!older) return err;
  }
  return nullptr;
}

// Splits one page of files into batches and appends each usable answer to summaries, which the
// caller shares across pages, so their order follows the files. Trouble with one file or batch is
// passed over rather than returned.
lang::error Processor::reviewBatches(const lang::Context& ctx, const core::Document& doc,
                                     const MergeRequestEvent& event, const std::string& details,
                                     std::vector<std::string>& summaries, int page,
                                     const std::vector<std::pair<std::string, lang::Value>>& files) const {
  const size_t size = static_cast<size_t>(config_.MaxBatchSize);
  // Division rounded up: 23 files with a size of 10 give (23 + 9) / 10 = 3 batches, covering 0 to
  // 9, 10 to 19 and 20 to 22. No files give no batches.
  const int total = static_cast<int>((files.size() + size - 1) / size);
  for (int j = 1; j <= total; ++j) {
    const size_t from = static_cast<size_t>(j - 1) * size;
    const size_t to = std::min(files.size(), from + size);
    lang::List diffs;
    std::map<std::string, lang::Value> previous;
    for (size_t i = from; i < to; ++i) {
      diffs.push_back(files[i].second);
      const std::string& oldPath = files[i].first;
      // Fetches the file as it stands on the target branch, under its old path because a rename
      // isn't there yet. GitLab takes the whole path as one URL segment, hence the escaping of its
      // slashes.
      auto body = get(ctx, "/api/v4/projects/" + Project(event) + "/repository/files/" + rest::EscapeSegment(oldPath),
                      {{"ref", event.ObjectAttributes.TargetBranch}});
      // A newly added file normally has no version on the target branch and gets a 404. Its diff
      // is already in the list, so only the old content is left out.
      if (!body) continue;
      FileContent content;
      if (lang::json::Decode(*body, content)) continue;
      previous[oldPath] = lang::FromRecord(std::move(content));
    }
    lang::Map oldFiles(previous.begin(), previous.end());
    // The length limit applies to each of the three large inputs separately, not to their sum.
    // batch_total counts the batches of this page, not of the whole merge request.
    const std::map<std::string, lang::Value> inputs = {
        {"details", lang::Value(CutToBudget(details, config_.MaxInputLength))},
        {"diffs", lang::Value(CutToBudget(util::MustToJSONBytes(lang::Value(std::move(diffs))), config_.MaxInputLength))},
        {"old_files",
         lang::Value(CutToBudget(util::MustToJSONBytes(lang::Value(std::move(oldFiles))), config_.MaxInputLength))},
        {"is_batch", lang::Value(true)},
        {"review_hits", lang::Value(static_cast<int64_t>(j))},
        {"batch_total", lang::Value(static_cast<int64_t>(total))},
        {"batch_size", lang::Value(static_cast<int64_t>(to - from))},
        {"batch_context_note",
         lang::Value("This review focuses only on the current batch. Please do not include any previous batches.")},
    };
    LOG_INFOF("Calling AI summary assistant for page %d, batch %d/%d...", page, j, total);
    auto answer = Ask(ctx, kSummaryTimeout, doc.GetOwnerID(), config_.SummaryAssistant, doc.Title, inputs);
    // One failed batch costs only its own summary; the report is then written from the remaining
    // ones.
    if (!answer) {
      LOG_ERRORF("Summary assistant error (page %d, batch %d): %v", page, j, answer.error());
      continue;
    }
    if (answer->empty()) continue;
    summaries.push_back(*answer);
    LOG_INFOF("Incremental summary collected for page %d, batch %d,\n%v", page, j, *answer);
    LOG_INFOF("Incremental summary collected for page %d, batch %d", page, j);
  }
  return nullptr;
}

lang::error Processor::postReply(const lang::Context& ctx, const MergeRequestEvent& event,
                                 const std::string& body) const {
  CurlRequest req;
  req.Method = "POST";
  req.URL = JoinAPIURL(config_.Endpoint,
                       "/api/v4/projects/" + Project(event) + "/merge_requests/" + MR(event) + "/notes", {});
  req.Header.emplace_back("Content-Type", "application/json");
  // Building the body through the JSON writer escapes quotes and line breaks in the review text.
  // The string stays in a local because req is moved away before the error log uses it.
  const std::string note = util::MustToJSONBytes(lang::Value(lang::Map{{"body", lang::Value(body)}}));
  req.Body = note;
  auto res = ExecuteRequest(ctx, std::move(req));
  if (!res) {
    LOG_ERRORF("failed to post the review note %s: %v", note, res.error());
    return res.error();
  }
  MergeRequestNote created;
  // By this point GitLab has accepted the request, so an error from here doesn't mean that no note
  // was created.
  if (lang::error err = lang::json::Decode(res->Body, created)) return err;
  LOG_INFOF("review posted as note [%v]", created.ID);
  return nullptr;
}

void Register() {
  // New is the factory, so bad settings or an unreachable GitLab show up when the processor is
  // built, not when Process runs.
  pipeline::RegisterProcessorPlugin(kProcessorName, Processor::New);
}

}  // namespace plugins::processors::gitlab_review
