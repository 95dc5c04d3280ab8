// credential_probe encode|decode: a stored credential's password encoding.
//
// Reads one Credential as JSON on stdin. `encode` runs Validate and Encode
// and prints the credential's JSON; `decode` runs Decode and prints
// {"username":…,"password":…} with the password in clear. The key store is
// the one below $KEYSTORE_PATH. A failure prints its text and exits 1; a
// usage error exits 2. Logs go to stderr.
#include <iostream>
#include <iterator>
#include <string>

#include "framework/core/credential/credential.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/json.h"
#include "framework/core/util/mapstr.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stderr_sink.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage = "usage: credential_probe encode|decode < credential.json\n";

namespace credential = framework::core::credential;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

namespace {

int PrintFailure(const lang::error& err) {
  std::cout << err.Error() << std::endl;
  lang::log::Flush();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  lang::log::SetSink(std::make_shared<probes::StderrSink>());
  const std::string op = argc == 2 ? argv[1] : "";
  if (op != "encode" && op != "decode") {
    std::cerr << kProbeUsage;
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  credential::Credential c;
  if (lang::error err = util::FromJSONBytes(input, c)) return PrintFailure(err);
  if (op == "encode") {
    if (lang::error err = c.Validate()) return PrintFailure(err);
    if (lang::error err = c.Encode()) return PrintFailure(err);
    std::cout << util::MustToJSON(c) << std::endl;
  } else {
    auto auth = c.DecodeBasicAuth();
    if (!auth) return PrintFailure(auth.error());
    util::MapStr out{{"username", (*auth)->Username}, {"password", (*auth)->Password.Get()}};
    std::cout << util::MustToJSON(out) << std::endl;
  }
  lang::log::Flush();
  return 0;
}
