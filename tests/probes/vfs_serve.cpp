// vfs_serve: the file server over the virtual file system, to be driven
// with curl.
//
//   vfs_serve [--listen ADDR] [--table ui|test] [--ui-path DIR] [--no-local] [--no-vfs]
//   vfs_serve [--listen ADDR] --root DIR
//
// The first form registers one StaticFS built as the entry point builds it
// from `web.ui` (folder ".public" of the working directory looked at first,
// then the table) and serves FileServer(VFS()) at "/": `--table ui` (the
// default) is the embedded web UI, `--table test` the generator's test
// bundle; `--ui-path` is `web.ui.path`, `--no-local` turns `web.ui.local`
// off and `--no-vfs` `web.ui.vfs`. The second form serves a FileServer
// over the operating-system folder DIR. Listens on ADDR (default
// 127.0.0.1:0), prints "listening on PORT" and serves until SIGTERM or
// SIGINT, then exits 0. A listen failure prints the error and exits 1; a
// usage error exits 2.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/log.h"
#include "framework/core/vfs/file_server.h"
#include "framework/core/vfs/local_file.h"
#include "framework/core/vfs/static_fs.h"
#include "framework/core/vfs/testing/test_table.h"
#include "framework/lib/httpserver/serve_mux.h"
#include "framework/lib/httpserver/server.h"
#include "tests/probes/probe_help.h"
#include "tests/probes/stop_signals.h"

// What the probe prints on a usage error and for --help.
constexpr const char* kProbeUsage =
    "usage: vfs_serve [--listen ADDR] [--table ui|test] [--ui-path DIR] [--no-local] [--no-vfs]\n"
    "       vfs_serve [--listen ADDR] --root DIR\n";

namespace config = framework::core::config;
namespace httpserver = framework::lib::httpserver;
namespace lang = framework::core::lang;
namespace vfs = framework::core::vfs;

namespace {

int usage(const std::string& why) {
  std::cerr << "vfs_serve: " << why << "\n" << kProbeUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (probes::HelpAsked(argc, argv)) return probes::PrintHelp(kProbeUsage);
  const sigset_t stopSignals = probes::BlockStopSignals();
  lang::log::SetLevel(lang::log::Level::Warn);

  std::string listen = "127.0.0.1:0";
  std::string table = "ui";
  std::string root;
  bool staticArgs = false;
  config::UIConfig ui;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--listen") {
      if (!value(listen)) return usage("--listen needs an address");
    } else if (a == "--table") {
      if (!value(table) || (table != "ui" && table != "test")) return usage("--table is ui or test");
      staticArgs = true;
    } else if (a == "--ui-path") {
      if (!value(ui.LocalPath)) return usage("--ui-path needs a folder");
      staticArgs = true;
    } else if (a == "--no-local") {
      ui.LocalEnabled = false;
      staticArgs = true;
    } else if (a == "--no-vfs") {
      ui.VFSEnabled = false;
      staticArgs = true;
    } else if (a == "--root") {
      if (!value(root)) return usage("--root needs a folder");
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (!root.empty() && staticArgs) return usage("--root serves a folder alone");

  std::shared_ptr<const vfs::FileSystem> served;
  if (!root.empty()) {
    served = std::make_shared<vfs::Dir>(root);
  } else {
    auto fs = std::make_shared<vfs::StaticFS>();
    fs->StaticFolder = ui.LocalPath;
    fs->TrimLeftPath = ui.LocalPath;
    fs->CheckLocalFirst = ui.LocalEnabled;
    fs->SkipVFS = !ui.VFSEnabled;
    if (table == "test") fs->Table = &vfs::TestTable();
    vfs::RegisterFS(fs);
    served = vfs::VFS();
  }
  auto mux = std::make_shared<httpserver::ServeMux>();
  mux->Handle("/", vfs::FileServer(served));

  auto ln = httpserver::Listen(listen);
  if (!ln) {
    std::cout << ln.error().Error() << std::endl;
    return 1;
  }
  httpserver::Server server;
  server.Handler = [mux](httpserver::ResponseWriter& w, httpserver::Request& r) { mux->ServeHTTP(w, r); };
  const int port = ln->Port();
  std::thread serving([&server, l = std::move(*ln)]() mutable { server.Serve(std::move(l)); });
  std::cout << "listening on " << port << std::endl;

  probes::WaitForStopSignal(stopSignals);
  if (server.Shutdown(lang::Duration::Seconds(10))) server.Close();
  serving.join();
  return 0;
}
