#pragma once

#include <string>
#include <string_view>

namespace zern::shell {

// The MIME type to serve a file with: from its name for the page's own kinds of files, else
// guessed from its name and first bytes; "application/octet-stream" when nothing fits.
std::string content_type_for(std::string_view name, std::string_view head);

}  // namespace zern::shell
