#pragma once

namespace zern {

// The whole start-up of the launcher; returns the process's exit status.
int run();

}  // namespace zern
