#include "base/update_control.h"

namespace zern {

namespace {

constexpr std::string_view kPrepPrefix = "@prep:";

}  // namespace

OpKey OpKey::parse(std::string_view text) {
  if (text.starts_with(kPrepPrefix))
    return launch_prep(std::string(text.substr(kPrepPrefix.size())));
  return update(std::string(text));
}

std::string OpKey::text() const {
  return kind == Kind::LaunchPrep ? std::string(kPrepPrefix) + server : server;
}

std::shared_ptr<UpdateControl> insert_running_op(RunningOps& ops, const OpKey& key,
                                                 std::shared_ptr<UpdateControl> control) {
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
  auto ops = registry_->lock();
  remove_running_op(*ops, key_);
}

Result<LaunchPrepGuard> begin_launch_prep(Guarded<RunningOps>& registry,
                                          std::string_view server_id) {
  OpKey key = OpKey::launch_prep(std::string(server_id));
  auto control = std::make_shared<UpdateControl>();
  {
    auto ops = registry.lock();
    if (ops->contains(key)) return fail(LauncherError::message("Уже идёт подготовка запуска"));
    insert_running_op(*ops, key, control);
  }
  return LaunchPrepGuard(registry, std::move(key), std::move(control));
}

void cancel_running_ops(Guarded<RunningOps>& registry) {
  auto ops = registry.lock();
  for (auto& [key, control] : *ops) {
    control->paused.store(false);
    control->cancelled.store(true);
  }
}

}  // namespace zern
