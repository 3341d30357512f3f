#pragma once

#include <string_view>

#include "app/app.h"
#include "base/error.h"

namespace zern {

// Installs or updates a server's pack. Exactly one final "done" or "stopped" event follows
// every update that passed its checks, after its registry entry is gone.
Status update_pack(App& app, std::string_view server);

// The player's controls of a running update; no entry, no effect.
void pause_update(App& app, std::string_view server);
void resume_update(App& app, std::string_view server);
void cancel_update(App& app, std::string_view server);

}  // namespace zern
