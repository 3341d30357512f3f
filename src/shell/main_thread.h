#pragma once

#include <functional>

namespace zern::shell {

// Runs `fn` on the thread of the default main context (the window's thread). Called there, it
// runs at once; from another thread it runs on a later turn of the event loop.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace zern::shell
