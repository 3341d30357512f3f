// A stand-in for the launcher that updates itself: it notes its version and process id, looks
// at the feed, and when a newer release is there downloads, verifies and installs it over its
// own file and starts it in its place. Built twice, as two versions.
//
// update_probe <notes file> <feed url> <public key, base64> <CA file>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "net/http_client.h"
#include "update/restart.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  zern::remember_launch(argc, argv);
  if (argc != 5) return 2;
  std::ofstream notes(argv[1], std::ios::app);
  notes << "version=" << ZERN_PROBE_VERSION << " pid=" << ::getpid() << "\n" << std::flush;

  zern::HttpClient::Options options;
  options.user_agent = "zern-update-probe";
  options.extra_ca_file = argv[4];
  auto updater = zern::Updater::build({argv[2], argv[3], ZERN_PROBE_VERSION, zern::own_executable(),
                                       std::make_shared<const zern::HttpClient>(options)});
  if (!updater) return notes << "error=" << updater.error().display() << "\n", 1;
  auto found = updater->check();
  if (!found) return notes << "error=" << found.error().display() << "\n", 1;
  if (!*found) return 0;
  auto bundle = updater->download(**found, {}, {});
  if (!bundle) return notes << "error=" << bundle.error().display() << "\n", 1;
  // Nothing asks the download to give way here, so a bundle that ends well is there.
  zern::Status installed = updater->install(**bundle);
  if (!installed) return notes << "error=" << installed.error().display() << "\n", 1;
  notes.close();
  zern::LauncherError failed = zern::exec_own_executable();
  std::ofstream(argv[1], std::ios::app) << "error=" << failed.display() << "\n";
  return 1;
}
