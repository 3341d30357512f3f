#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/command_channel.h"

namespace zern::shell {

// Runs a shell call the capability has granted, on the main thread, and answers it (dialogs
// answer when the player closes them). `window` is the launcher's window, or null once it is
// gone; the calls see nothing else of it.
void run_shell_call(GtkWindow* window, const ApplicationContext& context, const std::string& name,
                    const nlohmann::json& args, Reply reply);

// Opens a URL with the desktop's default handler; the error text on failure.
std::optional<std::string> launch_default_for_uri(const std::string& uri);

}  // namespace zern::shell
