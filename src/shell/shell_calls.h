#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/command_channel.h"
#include "shell/main_window.h"

namespace zern::shell {

// Runs a shell call the capability has granted, on the main thread, and answers it (dialogs
// answer when the player closes them).
void run_shell_call(MainWindow& window, const ApplicationContext& context, const std::string& name,
                    const nlohmann::json& args, Reply reply);

// Opens a URL with the desktop's default handler; the error text on failure.
std::optional<std::string> launch_default_for_uri(const std::string& uri);

}  // namespace zern::shell
