#pragma once

#include <webkit2/webkit2.h>

#include "shell/app_context.h"
#include "shell/asset_scope.h"

namespace zern::shell {

// The page is served from its own scheme so it has an origin of its own, apart from files and
// the network.
inline constexpr char kPageScheme[] = "zern";
inline constexpr char kPageOrigin[] = "zern://localhost";
inline constexpr char kAssetScheme[] = "asset";

// "zern://localhost/index.html" for the window's url.
std::string page_url(const ApplicationContext& context);
// Whether `uri` is a document of the page's own origin.
bool is_page_uri(std::string_view uri);

// Serves the embedded page (with the content security policy) and the asset protocol on
// `web_context`. Both objects must outlive it.
void register_schemes(WebKitWebContext* web_context, const ApplicationContext& context,
                      const AssetScope& scope);

}  // namespace zern::shell
