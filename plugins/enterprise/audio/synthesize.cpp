// Text to speech: the cleaned text goes to the vendor in groups, the audio
// comes back frame by frame and is written to the client as it arrives.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/task.h"
#include "framework/core/util/files.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"
#include "plugins/enterprise/audio/audio.h"
#include "plugins/enterprise/audio/records.h"
#include "plugins/enterprise/audio/settings.h"
#include "plugins/enterprise/audio/text_filter.h"
#include "plugins/enterprise/lib/cosyvoice/synthesizer.h"

namespace plugins::enterprise::audio {

namespace api = ::framework::core::api;
namespace global = ::framework::core::global;
namespace lang = ::framework::core::lang;
namespace task = ::framework::core::task;
namespace util = ::framework::core::util;
namespace cosyvoice = ::plugins::enterprise::lib::cosyvoice;

namespace {

constexpr int64_t kSynthesisSeconds = 120;
constexpr size_t kGroupRunes = 32;

// Fails the request before any audio went out: the vendor could not be
// used, so the gateway answers 502.
void VendorFailed(httpserver::ResponseWriter& w, const char* what, const lang::error& err) {
  LOG_ERROR(what, err);
  api::WriteErrorObject(w, err, 502);
}

}  // namespace

void synthesize(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const SynthesizeConfig cfg = getSynthesizeConfig();
  if (!cfg.Enabled) return api::WriteError(w, "service not enabled", 500);
  const cosyvoice::Client client = cosyvoice::NewClientWithConfig(cfg.Token, cfg.Endpoint);
  // The whole synthesis is bounded, and no request cancels it: a client that
  // goes away only stops the copying below.
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), lang::Duration::Seconds(kSynthesisSeconds));
  lang::Cleanup release(cancel);

  SynthesizeRequest req;
  api::MustDecodeJSON(r, req);
  if (req.TextContent.empty()) return api::WriteError(w, "text content is empty", 400);
  const std::string voice = req.Voice.empty() ? cfg.Voice : req.Voice;

  auto opened = client.AsyncSynthesizer(
      ctx, {cosyvoice::WithSynthesizerConfig(cfg.Model, voice, cfg.OutputFormat, cfg.SampleRate, 0, 0, 0),
            cosyvoice::WithLogger(cosyvoice::StderrLogger())});
  if (!opened) return VendorFailed(w, "failed to open the synthesizer: ", opened.error());
  // Shared with the finish task, which may still run when this returns.
  std::shared_ptr<cosyvoice::AsyncSynthesizer> synth = std::move(*opened);
  lang::Cleanup closeOnExit([synth] { (void)synth->Close(); });

  auto results = synth->RunTask(ctx);
  if (!results) return VendorFailed(w, "run task err: ", results.error());
  const std::string text = FilterForSynthesize(req.TextContent).substr(0, static_cast<size_t>(cfg.MaxWordLength));
  for (const std::string& group : groupParts(splitByPunctuation(text), kGroupRunes)) {
    if (lang::error err = synth->SendText(ctx, group)) return VendorFailed(w, "send text err: ", err);
  }
  const std::string taskID = task::RunWithinGroup(
      "synthesize", [synth, ctx = ctx](const lang::Context&) -> lang::error { return synth->FinishTask(ctx); });

  const std::string dir = (std::filesystem::path(global::Env()->GetDataDir()) / cfg.OutputPath).string();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  ::chmod(dir.c_str(), 0755);
  const std::string file = (std::filesystem::path(dir) / (taskID + ".mp3")).string();

  // The status goes out with the first frame, so a failure before it still
  // reaches the client as an error.
  bool started = false;
  auto start = [&] {
    if (started) return;
    started = true;
    w.Header().Set("Content-Type", "audio/mpeg");
    w.Header().Set("Content-Disposition", "inline; filename=\"output.mp3\"");
    w.WriteHeader(200);
    w.Flush();
  };
  std::stop_source clientGone;
  const uint64_t watch = r.Context().OnCancel([&clientGone] { clientGone.request_stop(); });
  lang::Cleanup unwatch([&ctx = r.Context(), watch] { ctx.RemoveOnCancel(watch); });
  while (!global::ShuttingDown()) {
    cosyvoice::Result result;
    const lang::RecvStatus got =
        (*results)->ReceiveUntil(std::chrono::steady_clock::time_point::max(), result, clientGone.get_token());
    if (got == lang::RecvStatus::kClosed) break;
    if (got != lang::RecvStatus::kOk) {
      LOG_WARN("the client left during synthesis");
      return;
    }
    if (!result) {
      if (!started) return VendorFailed(w, "output result err: ", result.error());
      LOG_ERROR("output result err: ", result.error());
      return;
    }
    start();
    if (w.Write(*result).err) {
      LOG_WARN("failed to write audio to the client");
      return;
    }
    w.Flush();
    if (cfg.SaveToFile) {
      // A file that cannot be opened raises, which ends the stream.
      if (lang::error err = util::FileAppendContentWithByte(file, *result).err) {
        LOG_ERROR("failed to save audio to ", file, ": ", err);
      }
    }
  }
  start();
}

void getTasks(httpserver::ResponseWriter& w, httpserver::Request&, const router::Params&) { w.WriteHeader(200); }

}  // namespace plugins::enterprise::audio
