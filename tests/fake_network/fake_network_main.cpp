// Runs the fake network's API by hand, for trying the launcher against it:
//   zern-fake-network            prints the API base and the CA file, serves until Ctrl-C
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "fake_network/api_network.h"

int main() {
  // Every server thread inherits this mask, so the stop signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zern::test::ApiNetwork network;
  using zern::test::ApiNetwork;
  network.set_pack_latest("main", "stable", ApiNetwork::sample_release("main", "stable"));
  network.set_pack_latest("classic", "stable", ApiNetwork::sample_release("classic", "stable"));
  network.set_news("news", nlohmann::json::array({{{"id", 1}, {"title", "Hello"}}}));
  network.set_news("changelog", nlohmann::json::array({{{"id", 2}, {"title", "1.0.0"}}}));
  auto account = ApiNetwork::default_account();
  std::printf("api_base=%s\nca_file=%s\naccount=%s\npassword=%s\n", network.url().c_str(),
              zern::test::TestCa::get().ca_cert.c_str(), account.email.c_str(),
              account.password.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
