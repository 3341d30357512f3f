#pragma once

// An App with a release of "tfg" published on the fake download host, whose Java and game steps
// are stood in for, and which records every pack-progress event with whether the server's entry
// in the registry of running work was there when it was sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/user_text.h"
#include "fake_network/download_host.h"
#include "fake_network/fake_server.h"
#include "log/log.h"
#include "pack/sync.h"
#include "pack/update.h"
#include "support/conditions.h"
#include "support/recording_shell.h"
#include "support/signed_pack.h"
#include "support/test_app.h"
#include "support/test_support.h"

namespace zern::test {

inline std::string user_text(const Status& status) {
  return error_to_user_text(status.error()).get<std::string>();
}

struct Event {
  std::string server;
  std::string phase;
  nlohmann::json payload;
  bool entry_present = false;  // the server's registry entry, when the event was sent
};

class UpdatePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    data_ = dir_ / "data";
    fs::create_directories(data_);
    ASSERT_TRUE(ok(open_log_file(data_)));
    api_.get("/api/v1/servers", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    api_.start();
    AppSeams seams = test_seams();
    seams.pack_signing_key = pub_.key().public_base64();
    seams.runtime_steps = RuntimeSteps{
        .ensure_java = [this](const SyncInputs& in, uint32_t) -> Result<fs::path> {
          ++java_calls_;
          if (on_java_) TRY(on_java_(in));
          return fs::path("/usr/bin/java");
        },
        .install_game = [this](const SyncInputs&, const fs::path&, const Manifest&,
                               const std::string&) -> Status {
          ++game_calls_;
          return {};
        },
    };
    app_ = make_test_app(build_api_client(api_.url(), client_), data_,
                         test_settings(api_.url(), data_), std::move(seams));
    app_->known_servers.lock()->insert("tfg");
    shell_.on_emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      ASSERT_EQ(event, "pack-progress");
      Event e{payload.at("server"), payload.at("phase"), payload, false};
      e.entry_present = app_->running_ops.lock()->contains(OpKey::update(e.server));
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }

  // The command's way: the server id is checked, then the pack updated.
  Status update(std::string_view server) {
    ServerId id = TRY(app_->server_directory().validate_server(server));
    return update_pack(app_->pack_update_state(shell_), id);
  }

  void TearDown() override {
    app_.reset();
    reset_log_state();
  }

  // Publishes a release of "tfg" and caches it as the server list would.
  PackLatest publish(PackSpec spec, const std::string& name = "manifest.json") {
    PackLatest release = pub_.publish(spec, name);
    app_->pack_latest.lock()->insert_or_assign("tfg", release);
    return release;
  }
  PackLatest publish_small(const std::string& version = "1.0.0") {
    PackSpec spec;
    spec.version = version;
    spec.files = {pub_.file("mods/a.jar", "a-" + version), pub_.file("config/b.cfg", "b")};
    return publish(spec, "v" + version + ".json");
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.phase);
    return out;
  }
  bool wait_for_phase(const std::string& phase) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Event& e : events_)
        if (e.phase == phase) return true;
      return false;
    });
  }
  std::string log_text() { return read_file(data_ / "logs/launcher.log"); }
  std::vector<std::string> pack_log_lines() {
    std::vector<std::string> out;
    std::string text = log_text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(" [pack] ") != std::string::npos)
        out.push_back(line.substr(line.find("| ") + 2));
      start = end + 1;
    }
    return out;
  }
  std::shared_ptr<UpdateControl> control_of(const std::string& server) {
    auto ops = app_->running_ops.lock();
    auto it = ops->find(OpKey::update(server));
    return it == ops->end() ? nullptr : it->second;
  }
  fs::path instance() { return data_ / "instances/tfg"; }

  TempDir dir_;
  fs::path data_;
  DownloadHost host_;
  PackPublisher pub_{host_};
  FakeServer api_;
  // A stall window of an hour: a silent host is ended by what a test does, never by the time
  // a loaded machine took.
  std::shared_ptr<const HttpClient> client_ = std::make_shared<const HttpClient>(
      HttpClient::Options{"ZERN-Test/1", TestCa::get().ca_cert, 5, 3600});
  RecordingShell shell_;
  std::unique_ptr<App> app_;
  std::function<Status(const SyncInputs&)> on_java_;
  std::atomic<int> java_calls_{0};
  std::atomic<int> game_calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace zern::test
