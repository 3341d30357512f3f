// Times the `servers` command over many game servers whose connections are slow to answer,
// against the same command over one such server. The probes run in parallel, so the probe
// phase should stay near 1 however many servers there are.
//
// A "slow" game server is a listener whose accept queue is full: the kernel drops further
// connection requests, so every probe attempt runs into its time limit. A second measurement
// makes the release endpoint slow as well (every release request waits `release_ms`): the
// release requests go one after another by rule, so that cost grows with the server count; it
// is printed next to what one after another predicts.
//
// Usage: bench_servers [servers=40] [rounds=1] [release_ms=50]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/probe.h"
#include "api/servers.h"
#include "app/app.h"
#include "auth/secret_store.h"
#include "base/fd.h"
#include "base/settings.h"
#include "fake_network/api_network.h"
#include "log/log.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zern::UniqueFd;

// A listener on 127.0.0.1 whose accept queue has been filled and is never drained.
class SlowListener {
 public:
  SlowListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 0) != 0) {
      std::perror("listener");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connections until one no longer completes at once: the queue is full from then on.
    for (int i = 0; i < 8; ++i) {
      UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(std::move(c));
      if (rc != 0) break;
    }
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::vector<UniqueFd> fillers_;
};

// A scratch folder removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zern-bench-servers-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

double run_servers(size_t count, zern::test::ApiNetwork& net, const ScratchDir& dir,
                   std::chrono::milliseconds release_delay = {}) {
  std::vector<std::unique_ptr<SlowListener>> listeners;
  json list = json::array();
  for (size_t i = 0; i < count; ++i) {
    listeners.push_back(std::make_unique<SlowListener>());
    std::string id = "srv" + std::to_string(i);
    list.push_back({{"id", id},
                    {"name", id},
                    {"host", "127.0.0.1"},
                    {"port", listeners.back()->port()},
                    {"status", "live"},
                    {"mc_version", "1.20.1"},
                    {"loader", "forge-47.2.0"}});
    net.set_pack_latest(id, "stable", zern::test::ApiNetwork::sample_release(id, "stable"));
  }
  net.server().clear_faults();
  if (release_delay.count() > 0) {
    for (size_t i = 0; i < count; ++i)
      net.server().fault("/api/v1/packs/srv" + std::to_string(i) + "/latest",
                         zern::test::Fault{.stall = release_delay, .times = -1});
  }
  net.set_servers(list);

  zern::Settings settings = zern::default_settings();
  settings.api_base = net.url();
  settings.data_dir = (dir.path() / ("data-" + std::to_string(count))).string();
  zern::AppSeams seams;
  seams.secrets = std::make_shared<zern::MemorySecretStore>();
  zern::App app(net.client(), dir.path(), settings, std::move(seams));
  auto account = zern::test::ApiNetwork::default_account();
  auto tokens = net.issue_tokens(account.email);
  app.auth_state.session.set(zern::Session{tokens.access_token,
                                           {account.id, account.nickname, account.uuid},
                                           std::chrono::steady_clock::now() + 1h});

  auto start = std::chrono::steady_clock::now();
  auto rows = zern::servers(app.server_list_state());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!rows || rows->size() != count) {
    std::fprintf(stderr, "servers failed: %s\n",
                 rows ? "wrong row count" : rows.error().display().c_str());
    std::exit(1);
  }
  for (const auto& row : *rows)
    if (!row["ping_ms"].is_null()) {
      std::fprintf(stderr, "a slow server answered in time; the measurement is not valid\n");
      std::exit(1);
    }
  return seconds;
}

// The probe phase alone, over the same kind of slow servers.
double run_probes(size_t count) {
  std::vector<std::unique_ptr<SlowListener>> listeners;
  std::vector<zern::ProbeTarget> targets;
  for (size_t i = 0; i < count; ++i) {
    listeners.push_back(std::make_unique<SlowListener>());
    targets.push_back({"127.0.0.1", listeners.back()->port(), true});
  }
  auto start = std::chrono::steady_clock::now();
  auto results = zern::probe_all(targets);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& r : results)
    if (r) {
      std::fprintf(stderr, "a slow server answered in time; the measurement is not valid\n");
      std::exit(1);
    }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  auto release_delay = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 50);
  ScratchDir dir;
  zern::test::ApiNetwork net;
  double one = 0, many = 0, probe_one = 0, probe_many = 0, slow_one = 0, slow_many = 0;
  for (int r = 0; r < rounds; ++r) {
    one += run_servers(1, net, dir);
    many += run_servers(count, net, dir);
    probe_one += run_probes(1);
    probe_many += run_probes(count);
    slow_one += run_servers(1, net, dir, release_delay);
    slow_many += run_servers(count, net, dir, release_delay);
  }
  one /= rounds;
  many /= rounds;
  probe_one /= rounds;
  probe_many /= rounds;
  slow_one /= rounds;
  slow_many /= rounds;
  std::printf("servers command, 1 slow server (baseline): %.3f s\n", one);
  std::printf("servers command, %zu slow servers:          %.3f s\n", count, many);
  std::printf(
      "ratio %zu/1: %.2f (1.0 = fully parallel probes; %zu = one after another; the\n"
      "  release requests, one per server, are sequential by design and add to it)\n",
      count, many / one, count);
  std::printf("probe phase alone, 1 server: %.3f s, %zu servers: %.3f s, ratio %.2f\n", probe_one,
              count, probe_many, probe_many / probe_one);
  const double delay = std::chrono::duration<double>(release_delay).count();
  std::printf("with a release endpoint that takes %.0f ms: 1 server %.3f s, %zu servers %.3f s\n",
              delay * 1000, slow_one, count, slow_many);
  std::printf(
      "  release path: %.3f s more for %zu servers than for 1; one request after another\n"
      "  predicts %.3f s (%zu x %.0f ms): the sequential cost of the release requests\n",
      slow_many - slow_one, count, static_cast<double>(count - 1) * delay, count - 1, delay * 1000);
  return 0;
}
