/*
 * Tests the fixed application setup: the main window's size, frame and title, the page URL, the
 * content security policy built from configured site origins, the embedded page and icon, and the
 * capability listing which shell calls and opener URLs the page may use. build_application_context
 * is called fresh in each test, so no state is shared between them. url_origin, is_page_uri and
 * opener_url_allowed are plain string checks, tested here with look-alike hosts, user-info before
 * '@', other ports and schemes, and stray whitespace.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "shell/app_context.h"
#include "shell/capability.h"
#include "shell/page_scheme.h"

namespace zern::shell {
namespace {

TEST(ApplicationContext, WindowIsTheOneFramelessMainWindow) {
  const ApplicationContext context = build_application_context();
  EXPECT_EQ(context.product_name, "ZERN");
  EXPECT_EQ(context.version, "0.2.9");
  // ZERN_APP_ID comes from build_config.h, so the test follows whatever the build sets.
  EXPECT_EQ(context.app_id, ZERN_APP_ID);
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "ZERN \xE2\x80\x94 лаунчер");
  EXPECT_EQ(context.window.width, 1180);
  EXPECT_EQ(context.window.height, 720);
  EXPECT_EQ(context.window.min_width, 960);
  EXPECT_EQ(context.window.min_height, 600);
  EXPECT_FALSE(context.window.decorations);
  EXPECT_FALSE(context.window.focus);
  EXPECT_EQ(page_url(context), "zern://localhost/index.html");
}

TEST(ApplicationContext, ContentSecurityPolicyHasTheFourDirectivesInOrder) {
  const ApplicationContext context = build_application_context();
  // The two extra image origins come from build-time URLs through url_origin, so only their
  // scheme, host and port appear in the policy.
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; img-src 'self' data: asset: http://asset.localhost " +
                url_origin(ZERN_CDN_URL) + " " + url_origin(ZERN_SITE_URL) +
                "; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost");
}

TEST(ApplicationContext, HomeFolderIsNotInTheInitialAssetScope) {
  // The initial scope is empty; folders are only added later through allow_dir.
  EXPECT_TRUE(build_application_context().asset_scope.empty());
}

TEST(ApplicationContext, EmbedsTheBuiltPageAndTheIcon) {
  const ApplicationContext context = build_application_context();
  ASSERT_NE(find_embedded_asset(context.assets, "/index.html"), nullptr);
  ASSERT_NE(find_embedded_asset(context.icons, "/icon.png"), nullptr);
  EXPECT_EQ(find_embedded_asset(context.assets, "/missing.js"), nullptr);
}

TEST(UrlOrigin, KeepsSchemeHostAndPortOnly) {
  // Path, query and fragment are cut while a port is kept; a missing scheme or an empty host gives
  // an empty string.
  EXPECT_EQ(url_origin("https://zern.net"), "https://zern.net");
  EXPECT_EQ(url_origin("https://zern.net/path?q#f"), "https://zern.net");
  EXPECT_EQ(url_origin("http://127.0.0.1:8443/api/"), "http://127.0.0.1:8443");
  EXPECT_EQ(url_origin("zern.net"), "");
  EXPECT_EQ(url_origin("https:///x"), "");
}

TEST(PageUri, OnlyThePageOriginCounts) {
  EXPECT_TRUE(is_page_uri("zern://localhost/index.html"));
  EXPECT_TRUE(is_page_uri("zern://localhost"));
  EXPECT_TRUE(is_page_uri("zern://localhost/#/servers"));
  // The host must be exactly localhost: a longer host name or user-info before '@' is refused.
  EXPECT_FALSE(is_page_uri("zern://localhost.evil/index.html"));
  EXPECT_FALSE(is_page_uri("zern://localhost@evil/index.html"));
  EXPECT_FALSE(is_page_uri("https://zern.net/"));
  EXPECT_FALSE(is_page_uri("asset://localhost/%2Fetc%2Fpasswd"));
  EXPECT_FALSE(is_page_uri("about:blank"));
}

TEST(Capability, GrantsExactlyTheListedShellCalls) {
  const Capability capability = build_application_context().capability;
  EXPECT_EQ(capability.window_label, "main");
  for (const char* granted : {"plugin:app|version", "plugin:window|minimize", "plugin:window|close",
                              "plugin:window|toggle_maximize", "plugin:window|start_dragging",
                              "plugin:window|start_resize_dragging", "plugin:window|is_maximized",
                              "plugin:dialog|open", "plugin:opener|open_url"}) {
    EXPECT_TRUE(capability_allows(capability, granted)) << granted;
  }
  for (const char* refused :
       {"plugin:dialog|save", "plugin:dialog|message", "plugin:updater|check",
        "plugin:opener|open_path", "plugin:single-instance|x", "plugin:window|set_size",
        "plugin:window|Minimize", "plugin:window|minimize ", "plugin:fs|read_file"}) {
    EXPECT_FALSE(capability_allows(capability, refused)) << refused;
  }
  EXPECT_TRUE(is_shell_call("plugin:app|version"));
  EXPECT_FALSE(is_shell_call("get_settings"));
}

TEST(Opener, UrlScopeIsTheSiteAndTheLocalDevelopmentServer) {
  Capability capability;
  capability.opener_url_scope = {"https://zern.net",      "https://zern.net/*",
                                 "http://localhost:3000", "http://localhost:3000/*",
                                 "http://127.0.0.1:3000", "http://127.0.0.1:3000/*"};
  struct Case {
    const char* url;
    bool allowed;
  };
  // A port with an extra digit and a host with extra letters show that a prefix match is not
  // enough; a space or a newline anywhere refuses the URL.
  for (const Case& c : std::initializer_list<Case>{
           {"https://zern.net", true},
           {"https://zern.net/", true},
           {"https://zern.net/reset-password", true},
           {"https://zern.net/news/12?x=1#top", true},
           {"http://localhost:3000", true},
           {"http://localhost:3000/register", true},
           {"http://127.0.0.1:3000/launcher", true},
           {"https://zern.net.evil.com/", false},
           {"https://zern.net@evil.com/", false},
           {"https://zern.netx", false},
           {"http://zern.net/", false},
           {"http://localhost:3001/", false},
           {"http://localhost:30000/", false},
           {"http://127.0.0.1:8080/", false},
           {"https://zern.net/ space", false},
           {"https://zern.net/\nx", false},
           {"file:///etc/passwd", false},
           {"", false},
       }) {
    EXPECT_EQ(opener_url_allowed(capability, c.url), c.allowed) << c.url;
  }
}

TEST(Opener, EmptySiteSettingMatchesNothing) {
  Capability capability;
  capability.opener_url_scope = {"", "/*"};
  EXPECT_FALSE(opener_url_allowed(capability, "/x"));
  EXPECT_FALSE(opener_url_allowed(capability, "https://anything/"));
}

}  // namespace
}  // namespace zern::shell
