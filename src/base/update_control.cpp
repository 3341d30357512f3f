/*
 * Tracks running operations in a registry keyed by OpKey and decides between a game launch and the
 * launcher's self-replacement. Starters call begin_running_op, which checks and inserts under one
 * hold of the registry lock and returns a RunningOpGuard whose destructor removes the key.
 * begin_launch_prep adds a check against a duplicate preparation. AppFlags makes take_game_slot
 * and try_begin_replacement decide under slot_mutex_, and counts launches so a replacement can
 * detect one that came and went.
 */
#include "base/update_control.h"

namespace zern {

namespace {

constexpr std::string_view kPrepPrefix = "@prep:";

}  // namespace

OpKey OpKey::parse(std::string_view text) {
  // Example: "@prep:s1" gives LaunchPrep "s1", and "s1" gives Update "s1".
  if (text.starts_with(kPrepPrefix))
    return launch_prep(std::string(text.substr(kPrepPrefix.size())));
  return update(std::string(text));
}

std::string OpKey::text() const {
  return kind == Kind::LaunchPrep ? std::string(kPrepPrefix) + server : server;
}

std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const OpKey& key,
                                                 std::shared_ptr<UpdateControl> control) {
  // try_emplace stores control only when the key is absent; otherwise the old control is swapped
  // out and returned.
  auto [it, inserted] = ops.try_emplace(key, control);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(control));
}

std::shared_ptr<UpdateControl> remove_running_op(RunningOps& ops, const OpKey& key) {
  auto it = ops.find(key);
  if (it == ops.end()) return nullptr;
  auto control = std::move(it->second);
  ops.erase(it);
  return control;
}

RunningOpGuard::~RunningOpGuard() {
  if (!registry_) return;
  // A moved-from guard has a null registry_, so only the last owner removes the key.
  auto ops = registry_->lock();
  remove_running_op(*ops, key_);
}

Result<RunningOpGuard> begin_running_op(Guarded<RunningOps>& registry, OpKey key,
                                        const RegistryCheck& check,
                                        const BeforeRegistryInsert& before_insert) {
  auto control = std::make_shared<UpdateControl>();
  {
    auto ops = registry.lock();
    // A refusal returns before anything is inserted.
    if (std::optional<LauncherError> refusal = check(*ops)) return fail(std::move(*refusal));
    if (before_insert) before_insert(key);
    insert_running_op(*ops, key, control);
  }
  // The guard is built after the lock is released.
  return RunningOpGuard(registry, std::move(key), std::move(control));
}

Result<LaunchPrepGuard> begin_launch_prep(Guarded<RunningOps>& registry, std::string_view server_id,
                                          const RegistryCheck& also,
                                          const BeforeRegistryInsert& before_insert) {
  OpKey key = OpKey::launch_prep(std::string(server_id));
  return begin_running_op(
      registry, key,
      [&](const RunningOps& ops) -> std::optional<LauncherError> {
        if (ops.contains(key)) return LauncherError::message("Уже идёт подготовка запуска");
        if (also) return also(ops);
        return std::nullopt;
      },
      before_insert);
}

AppFlags::GameSlot AppFlags::take_game_slot() {
  std::lock_guard lock(slot_mutex_);
  if (updating_launcher.load()) return GameSlot::LauncherUpdating;
  if (!try_set(game_running)) return GameSlot::GameRunning;
  // Counting lets a replacement notice a launch even after game_running has been cleared again.
  launches_.fetch_add(1);
  return GameSlot::Taken;
}

bool AppFlags::try_begin_replacement(uint64_t launches_seen) {
  std::lock_guard lock(slot_mutex_);
  // Example: a replacement read launches() as 3, then a game took the slot (4) and ended;
  // game_running is false, but 4 differs from 3, so the replacement is refused.
  if (game_running.load() || launches_.load() != launches_seen) return false;
  return try_set(updating_launcher);
}

void cancel_running_ops(Guarded<RunningOps>& registry) {
  auto ops = registry.lock();
  // Cancelled first: a transfer that sees the pause end must already see the cancel.
  for (auto& [key, control] : *ops) {
    control->cancelled.store(true);
    control->paused.store(false);
  }
}

}  // namespace zern
