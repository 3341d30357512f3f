/*
 * Builds App and keeps a registry of running operations keyed by string. begin_running_op checks,
 * runs the hook and inserts under one lock, and its RunningOpGuard removes the key when destroyed.
 * The game's output is kept as a capped deque.
 */
#include "lib/app.h"

namespace zern {

App::App(ApiClient client, std::filesystem::path data_dir, Settings settings)
    : api_client(std::move(client)),
      auth_state(std::move(data_dir)),
      current_settings(std::move(settings)) {}

std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const std::string& key,
                                                 std::shared_ptr<UpdateControl> control) {
  // try_emplace leaves an existing entry alone: a new key gives nullptr, while an existing one is
  // overwritten and its old control returned.
  auto [it, inserted] = ops.try_emplace(key, control);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(control));
}

std::shared_ptr<UpdateControl> remove_running_op(RunningOps& ops, const std::string& key) {
  auto it = ops.find(key);
  // A missing key removes nothing and gives nullptr.
  if (it == ops.end()) return nullptr;
  auto control = std::move(it->second);
  ops.erase(it);
  return control;
}

RunningOpGuard::~RunningOpGuard() {
  // A guard without a registry leaves the registry untouched.
  if (!registry_) return;
  auto ops = registry_->lock();
  remove_running_op(*ops, key_);
}

Result<RunningOpGuard> begin_running_op(
    Guarded<RunningOps>& registry, std::string key, const RegistryCheck& check,
    const std::function<void(std::string_view)>& before_insert) {
  auto control = std::make_shared<UpdateControl>();
  {
    auto ops = registry.lock();
    // The check, the hook and the insert share one locked section, so no other thread can add the
    // same key between check and insert.
    if (std::optional<LauncherError> refusal = check(*ops)) return fail(std::move(*refusal));
    if (before_insert) before_insert(key);
    insert_running_op(*ops, key, control);
  }
  return RunningOpGuard(registry, std::move(key), std::move(control));
}

Result<LaunchPrepGuard> begin_launch_prep(
    Guarded<RunningOps>& registry, std::string_view server_id, const RegistryCheck& also,
    const std::function<void(std::string_view)>& before_insert) {
  // Example: server "s1" gives "@prep:s1", and a second prep for s1 is refused while the first
  // guard lives.
  std::string key = "@prep:" + std::string(server_id);
  return begin_running_op(
      registry, key,
      [&](const RunningOps& ops) -> std::optional<LauncherError> {
        if (ops.contains(key)) return LauncherError::message("Уже идёт подготовка запуска");
        if (also) return also(ops);
        return std::nullopt;
      },
      before_insert);
}

void push_game_output(App& app, std::string line) {
  auto out = app.game_output.lock();
  // The newest line is pushed first, then the oldest lines are dropped until at most
  // kGameOutputLines remain.
  out->push_back(std::move(line));
  while (out->size() > kGameOutputLines) out->pop_front();
}

}  // namespace zern
