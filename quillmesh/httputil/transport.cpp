/*
 * Implements the parts of the HTTP toolkit that need no libcurl: header fields, reading a response
 * body to its end or to a limit, the error kinds, the user agent and the default client. A call on
 * the default client goes from Client::Do to Transport::RoundTrip, which stamps a copy of the
 * request, and on to CurlTransport(). The shared objects are function statics, built on first use.
 */
#include "framework/core/lang/format.h"
#include "quillmesh/httputil/http.h"

namespace quillmesh::httputil {

namespace {

#ifdef QUILLMESH_VERSION
constexpr std::string_view kQuillmeshVersion = QUILLMESH_VERSION;
#else
constexpr std::string_view kQuillmeshVersion = "devel";
#endif

bool SameName(std::string_view a, std::string_view b) {
  // Equal lengths are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The operating system and architecture of the build, spelled as Go spells them.
constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// The version as the build lists it, "(" and ")" trimmed from both ends.
std::string TrimParens(std::string_view v) {
  while (!v.empty() && (v.front() == '(' || v.front() == ')')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '(' || v.back() == ')')) v.remove_suffix(1);
  // "(devel)" becomes "devel"; an empty version, or one of parentheses only, gives "devel" too.
  return v.empty() ? "devel" : std::string(v);
}

}  // namespace

const lang::error& ErrNetwork() {
  static const lang::error err = lang::NewError("network error");
  return err;
}

namespace {
// A type of its own, because Timeout() has to answer true for this kind.
class TimeoutError : public lang::ErrorObject {
 public:
  std::string Error() const override { return "network timeout"; }
  bool Timeout() const override { return true; }
};
}  // namespace

const lang::error& ErrNetworkTimeout() {
  static const lang::error err(std::make_shared<TimeoutError>());
  return err;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    // The first match wins. A field with an empty value looks like an absent one here; Has tells
    // them apart.
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (SameName(e.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  // The field goes to the end, so replacing a value also changes its place in the order.
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) { entries_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return SameName(e.first, name); });
}

lang::Result<std::string> Response::ReadAll() {
  std::string out;
  if (!Body) return out;
  while (true) {
    auto piece = Body->Next();
    // What was read so far is dropped; the caller gets only the error.
    if (!piece) return lang::Fail(piece.error());
    if (piece->empty()) return out;
    out.append(*piece);
  }
}

lang::Result<std::string> Response::ReadAtMost(size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  if (!Body) return out;
  while (true) {
    auto piece = Body->Next();
    if (!piece) return lang::Fail(piece.error());
    if (piece->empty()) return out;
    // `out` never grows past `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 5 gives 2 bytes and ends the transfer. A body of exactly 10 is not
    // truncated, but takes one more Next to find its end.
    if (piece->size() > limit - out.size()) {
      out.append(piece->substr(0, limit - out.size()));
      Body->Close();
      if (truncated) *truncated = true;
      return out;
    }
    out.append(*piece);
  }
}

const std::string& UserAgent() {
  static const std::string text = lang::Sprintf("ruvo/devel quillmesh/%s gcc/%d.%d.%d (%s %s)",
                                                TrimParens(kQuillmeshVersion), __GNUC__, __GNUC_MINOR__,
                                                __GNUC_PATCHLEVEL__, kOS, kArch);
  return text;
}

lang::Result<Response> Transport::RoundTrip(const Request& req) {
  const std::shared_ptr<RoundTripper>& inner = Transport ? Transport : CurlTransport();
  // Copies the whole request, body included, so that the caller's stays as it was.
  Request clone = req;
  std::string given = req.Header.Get("User-Agent");
  // Set replaces every user agent field, so if the caller gave several, only the first survives in
  // the stamp.
  clone.Header.Set("User-Agent", given.empty() ? UserAgent() : given + " " + UserAgent());
  return inner->RoundTrip(clone);
}

lang::Result<Response> Client::Do(const Request& req) {
  // Adds no user agent itself: a client with no transport set goes straight to libcurl, unstamped.
  const std::shared_ptr<RoundTripper>& t = Transport ? Transport : CurlTransport();
  return t->RoundTrip(req);
}

const std::shared_ptr<httputil::Transport>& DefaultTransport() {
  static const std::shared_ptr<httputil::Transport> t = std::make_shared<httputil::Transport>();
  return t;
}

const std::shared_ptr<httputil::Client>& DefaultClient() {
  // The lambda sets the transport before the static counts as initialized, so no thread can see
  // the client without it.
  static const std::shared_ptr<httputil::Client> c = [] {
    auto client = std::make_shared<httputil::Client>();
    client->Transport = DefaultTransport();
    return client;
  }();
  return c;
}

}  // namespace quillmesh::httputil
