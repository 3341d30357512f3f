/*
 * Tests disable_view_transitions_with against a fake engine. fake_api fills a WebKitFeatureApi
 * with capture-free lambdas that reinterpret the opaque WebKit handles: the view stands for its
 * settings, a FakeEngine for the feature list, and its strings for the features. The lambdas reach
 * the engine under test through the static FakeEngine::current, which each test sets before
 * calling. The fixture opens the log in a temporary directory, so each test reads launcher.log
 * back and looks for the INFO or WARN line the workaround wrote. The last test uses the real
 * library loaded in the process.
 */
#include "shell/webkit_workarounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/test_support.h"

namespace zern::shell {
namespace {

using test::read_file;
using test::TempDir;

// A feature list of the fake engine; its objects stand behind the engine's opaque handles.
struct FakeEngine {
  std::vector<std::string> features;
  std::vector<std::string> disabled;
  bool released = false;
  // The lambdas capture nothing, so this is their only way to the running test's engine; set it
  // before each call and clear it afterwards.
  static FakeEngine* current;
};
FakeEngine* FakeEngine::current = nullptr;

template <typename To, typename From>
To* as(From* p) {
  // The pointers are only carried between the lambdas and cast back to what they really point at;
  // none is ever used as a real WebKit object.
  return reinterpret_cast<To*>(p);
}

WebKitFeatureApi fake_api() {
  WebKitFeatureApi api;
  // The settings handle is the view pointer itself, so a null view yields null settings, the "no
  // settings" case below.
  api.web_view_get_settings = [](WebKitWebView* view) { return as<WebKitSettings>(view); };
  // A null current yields a null list, which the next test uses for the "no feature list" case.
  api.settings_get_all_features = [] { return as<WebKitFeatureList>(FakeEngine::current); };
  api.feature_list_get_length = [](WebKitFeatureList* list) -> gsize {
    return as<FakeEngine>(list)->features.size();
  };
  api.feature_list_get = [](WebKitFeatureList* list, gsize i) {
    // Points at the string inside the vector, so it stays valid only while features is left
    // unchanged during the call.
    return as<WebKitFeature>(&as<FakeEngine>(list)->features[i]);
  };
  api.feature_get_identifier = [](WebKitFeature* feature) {
    return as<std::string>(feature)->c_str();
  };
  api.settings_set_feature_enabled = [](WebKitSettings*, WebKitFeature* feature, gboolean on) {
    // Only switch-offs are recorded; enabling calls leave no trace.
    if (!on) FakeEngine::current->disabled.push_back(*as<std::string>(feature));
  };
  api.feature_list_unref = [](WebKitFeatureList* list) { as<FakeEngine>(list)->released = true; };
  return api;
}

class WebKitWorkaroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_log_state();
    ASSERT_TRUE(open_log_file(temp.path()));
  }
  void TearDown() override { reset_log_state(); }
  std::string log() const { return read_file(temp / "logs" / "launcher.log"); }
  // view_marker only supplies a non-null address to stand for the view.
  WebKitWebView* view() { return as<WebKitWebView>(&view_marker); }

  TempDir temp;
  int view_marker = 0;
};

TEST_F(WebKitWorkaroundTest, ViewTransitionsIsSwitchedOffWhereverItIsListed) {
  FakeEngine engine;
  // Two exact entries and one near name: both exact ones must be switched off and ViewTransitionsX
  // left alone, so the match is by whole identifier and covers every occurrence.
  engine.features = {"WebGPU", "ViewTransitions", "ViewTransitionsX", "ViewTransitions"};
  FakeEngine::current = &engine;
  disable_view_transitions_with(fake_api(), view());
  EXPECT_EQ(engine.disabled, (std::vector<std::string>{"ViewTransitions", "ViewTransitions"}));
  EXPECT_TRUE(engine.released);
  EXPECT_NE(log().find("INFO  [webkit] v0.2.9 linux/x86_64 | ViewTransitions disabled (WebKitGTK "
                       "backing-store crash workaround)\n"),
            std::string::npos);

  FakeEngine without;
  without.features = {"WebGPU"};
  FakeEngine::current = &without;
  // A list without the feature and an empty list both log "not present", so the text below must
  // hold that line twice, and the empty list must still be released.
  disable_view_transitions_with(fake_api(), view());
  FakeEngine empty;
  FakeEngine::current = &empty;
  disable_view_transitions_with(fake_api(), view());
  EXPECT_TRUE(empty.released);
  std::string text = log();
  size_t first = text.find("ViewTransitions feature not present\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("ViewTransitions feature not present\n", first + 1), std::string::npos);
  FakeEngine::current = nullptr;
}

TEST_F(WebKitWorkaroundTest, EachMissingPieceHasItsReason) {
  WebKitFeatureApi old_engine = fake_api();
  // A null setter stands for an engine without the feature API.
  old_engine.settings_set_feature_enabled = nullptr;
  disable_view_transitions_with(old_engine, view());
  disable_view_transitions_with(fake_api(), nullptr);  // no settings
  FakeEngine::current = nullptr;
  disable_view_transitions_with(fake_api(), view());  // no feature list
  // With every function null, the reason names the first lookup that failed.
  disable_view_transitions_with(WebKitFeatureApi{}, view());
  std::string text = log();
  for (const char* reason : {"WebKitGTK < 2.42: no feature API", "no settings", "no feature list",
                             "webkit_web_view_get_settings"}) {
    EXPECT_NE(text.find(std::string("WARN  [webkit] v0.2.9 linux/x86_64 | ViewTransitions not "
                                    "disabled: ") +
                        reason + "\n"),
              std::string::npos)
        << reason;
  }
}

TEST(WebKitLibrary, ItsFunctionsAreFoundInTheProcess) {
  // Called directly, so the library is loaded here as it is in the launcher.
  const std::string expected = "webkitgtk " + std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version());
  EXPECT_EQ(webkit_version_line(), expected);
  WebKitFeatureApi api = lookup_webkit_feature_api();
  // Only these three are required here; the setter may be absent on older engines, as the test
  // above shows.
  EXPECT_TRUE(api.web_view_get_settings && api.settings_get_all_features && api.feature_list_unref);
}

}  // namespace
}  // namespace zern::shell
