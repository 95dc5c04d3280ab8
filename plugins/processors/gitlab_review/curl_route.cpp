/*
 * Sends an HTTP request by running the curl program and reading status and body back from its
 * output. ExecuteRequestViaCurl ties the steps together: CurlConfig builds the text for standard
 * input, WriteBodyFile stores a non-empty body in a temporary file, CurlArguments builds the
 * command line, RunCurl runs it under a deadline and ParseCurlOutput splits the output. Standard
 * input is taken by the configuration, which is why the body travels in a file.
 */
#include "plugins/processors/gitlab_review/curl_route.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/lib/subprocess/subprocess.h"

namespace plugins::processors::gitlab_review {

namespace errors = framework::core::errors;
namespace subprocess = framework::lib::subprocess;

namespace {

// Must match the start of the "-w" text in CurlArguments. The leading newline belongs to the
// marker, so it does not end up in the body.
constexpr std::string_view kStatusMarker = "\nCURL_STATUS_CODE:";
constexpr size_t kMaxOutput = 64 << 20;

// Removes the body file when the call ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

lang::Result<std::string> WriteBodyFile(const std::string& body, TempFile& file) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "curl_body_XXXXXX.tmp").string();
  // 4 is the length of ".tmp"; mkstemps expects the six X directly before that suffix and replaces
  // them in place, so pattern then holds the real name.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return lang::Fail(errors::New("failed to create temp file for curl body"));
  // Recorded before the first write, so the file is removed even when writing fails.
  file.path = pattern;
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too; retrying it could loop forever.
    if (n <= 0) {
      ::close(fd);
      return lang::Fail(errors::New("failed to write body to temp file"));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, and curl would then send a cut body.
  if (::close(fd) != 0) return lang::Fail(errors::New("failed to write body to temp file"));
  return pattern;
}

// Runs curl with `input` on standard input until it exits, the deadline
// passes or the context ends (then its process group is ended).
lang::Result<subprocess::RunResult> RunCurl(const lang::Context& ctx, const std::vector<std::string>& args,
                                            const std::string& input, std::chrono::steady_clock::time_point deadline) {
  subprocess::Options opts{.argv = {"curl"}, .pipeStdin = true, .pipeStdout = true, .pipeStderr = true};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // A deadline already past becomes zero time left and not a negative duration.
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto run = subprocess::Run(ctx, opts, lang::Duration(left), input, kMaxOutput);
  if (!run) return lang::Fail(lang::Errorf("curl request failed: %v, stderr: %s", run.error(), ""));
  // A timeout or cancellation arrives as a flag in a successful result, so it is turned into an
  // error here; with both set, the timeout is reported.
  if (run->timedOut || run->cancelled) {
    lang::error cause = run->timedOut ? lang::DeadlineExceeded() : ctx.Err();
    return lang::Fail(lang::Errorf("curl request failed: %v, stderr: %s", cause, run->err));
  }
  return run;
}

}  // namespace

lang::Result<std::string> QuoteCurlConfigValue(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters. Tab (0x09) is refused as well.
    if (u < 0x20 || u == 0x7f) return lang::Fail(errors::New("control character in a curl option value"));
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

lang::Result<std::string> CurlConfig(const CurlRequest& req, const CurlTLS& tls) {
  std::string config;
  for (const auto& [name, value] : req.Header) {
    // Name and value are quoted as one text, so a control character in the name is refused too.
    auto line = QuoteCurlConfigValue(lang::Sprintf("%s: %s", name, value));
    if (!line) return lang::Fail(line.error());
    config += "header = " + *line + "\n";
  }
  if (!tls.CertPassword.empty()) {
    auto pass = QuoteCurlConfigValue(tls.CertPassword);
    if (!pass) return lang::Fail(pass.error());
    config += "pass = " + *pass + "\n";
  }
  return config;
}

std::vector<std::string> CurlArguments(const CurlRequest& req, const CurlTLS& tls, const std::string& bodyFile) {
  std::vector<std::string> args = {"-s", "--connect-timeout", "30"};
  if (tls.SkipInsecureVerify) args.push_back("-k");
  const std::string method = lang::ToUpperASCII(req.Method);
  if (!method.empty() && method != "GET") args.insert(args.end(), {"-X", method});
  args.insert(args.end(), {"--config", "-"});
  if (!tls.CertFile.empty()) args.insert(args.end(), {"--cert", tls.CertFile});
  if (!tls.KeyFile.empty()) args.insert(args.end(), {"--key", tls.KeyFile});
  // --data-binary sends the file as it is; --data would strip its line breaks.
  if (!bodyFile.empty()) args.insert(args.end(), {"--data-binary", "@" + bodyFile});
  args.push_back(req.URL);
  args.insert(args.end(), {"-w", "\nCURL_STATUS_CODE:%{http_code}\nCURL_RESPONSE_TIME:%{time_total}"});
  return args;
}

lang::Result<CurlResult> ParseCurlOutput(std::string_view output) {
  // Searches from the end because the body may contain the marker text itself. For
  // "ok\nCURL_STATUS_CODE:200\nCURL_RESPONSE_TIME:0.1" the marker is at 2, so the body is "ok" and
  // the rest, cut at the next newline, is "200".
  const size_t at = output.rfind(kStatusMarker);
  if (at == std::string_view::npos) return lang::Fail(errors::New("curl output has no status code"));
  std::string_view rest = output.substr(at + kStatusMarker.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  // At most three digits, so stoi cannot overflow or throw; "000" passes and gives status 0.
  if (rest.empty() || rest.size() > 3 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return lang::Fail(lang::Errorf("curl output has an invalid status code: %q", std::string(rest)));
  }
  CurlResult res;
  res.StatusCode = std::stoi(std::string(rest));
  res.Body = std::string(output.substr(0, at));
  return res;
}

lang::Result<CurlResult> ExecuteRequestViaCurl(const lang::Context& ctx, const CurlRequest& req,
                                               const CurlTLS& tls) {
  // Built first, so a bad header or pass phrase fails before a file is written or a process
  // started.
  auto config = CurlConfig(req, tls);
  if (!config) return lang::Fail(config.error());
  // Declared in this scope so that the file outlives the curl run and is removed on every return.
  TempFile bodyFile;
  std::string bodyPath;
  if (!req.Body.empty()) {
    auto path = WriteBodyFile(req.Body, bodyFile);
    if (!path) return lang::Fail(path.error());
    bodyPath = *path;
  }
  const std::vector<std::string> args = CurlArguments(req, tls, bodyPath);
  LOG_DEBUG("curl arguments:", lang::Sprintf("%v", args));
  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::minutes(10));
  auto run = RunCurl(ctx, args, *config, deadline);
  if (!run) return lang::Fail(run.error());
  // Concerns curl's own exit status. Without curl's --fail option an HTTP error such as 404 still
  // exits with 0 and is returned as an ordinary result with that StatusCode.
  if (!run->status.Success()) {
    auto cause = lang::Sprintf("exit status %d", run->status.exitCode);
    LOG_ERRORF("curl command failed: %v, stderr: %s", cause, run->err);
    return lang::Fail(lang::Errorf("curl request failed: %v, stderr: %s", cause, run->err));
  }
  return ParseCurlOutput(run->out);
}

}  // namespace plugins::processors::gitlab_review
