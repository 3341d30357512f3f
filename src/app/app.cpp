#include "app/app.h"

namespace zern {

App::App(ApiClient client, std::filesystem::path data_dir, Settings settings)
    : api_client(std::move(client)),
      auth_state(std::move(data_dir)),
      current_settings(std::move(settings)) {}

std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const std::string& key,
                                                 std::shared_ptr<UpdateControl> control) {
  auto [it, inserted] = ops.try_emplace(key, control);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(control));
}

std::shared_ptr<UpdateControl> remove_running_op(RunningOps& ops, const std::string& key) {
  auto it = ops.find(key);
  if (it == ops.end()) return nullptr;
  auto control = std::move(it->second);
  ops.erase(it);
  return control;
}

RunningOpGuard::~RunningOpGuard() {
  if (!registry_) return;
  auto ops = registry_->lock();
  remove_running_op(*ops, key_);
}

Result<LaunchPrepGuard> begin_launch_prep(Guarded<RunningOps>& registry,
                                          std::string_view server_id) {
  std::string key = "@prep:" + std::string(server_id);
  auto control = std::make_shared<UpdateControl>();
  {
    auto ops = registry.lock();
    if (ops->contains(key)) return fail(LauncherError::message("Уже идёт подготовка запуска"));
    insert_running_op(*ops, key, control);
  }
  return LaunchPrepGuard(registry, std::move(key), std::move(control));
}

void push_game_output(App& app, std::string line) {
  auto out = app.game_output.lock();
  out->push_back(std::move(line));
  while (out->size() > kGameOutputLines) out->pop_front();
}

}  // namespace zern
