#pragma once

#include <filesystem>
#include <string>

#include "fake_network/api_network.h"

namespace zern::test {

// Points the error reporter at the fake API as `client_id` (the context is set once per
// process; the API address follows `net` on every call). Every report counts: the reporter's
// clock jumps an hour per look, so the repeat window never holds one back.
void use_fake_reporter(ApiNetwork& net, const std::filesystem::path& root,
                       const std::string& client_id);

}  // namespace zern::test
