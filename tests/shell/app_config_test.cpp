#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/semver.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_script.hpp"
#include "vdm/config.hpp"

namespace vdm {
namespace {

// The window opens at a size its own minimum allows, and the build's one
// version is in the form the launcher update check compares.
TEST(AppConfig, WindowFitsItsMinimumAndTheVersionIsComparable) {
  const WindowConfig& w = main_window_config();
  EXPECT_GE(w.width, w.min_width);
  EXPECT_GE(w.height, w.min_height);
  EXPECT_EQ(app_identity().version, config::kVersion);
  EXPECT_TRUE(parse_semver(app_identity().version)) << app_identity().version;
}

// The page policy read as a browser reads it: directive name -> sources.
struct Policy {
  std::map<std::string, std::vector<std::string>> sources;  // each directive's sources
};

// Directives split at "; " and sources at single spaces; an empty piece (a
// doubled separator, a trailing one) is a fault of the text.
Policy read_policy(const std::string& text) {
  Policy p;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find("; ", at);
    if (end == std::string::npos) end = text.size();
    std::istringstream words(text.substr(at, end - at));
    std::string name, source;
    words >> name;
    EXPECT_FALSE(name.empty()) << "an empty directive in " << text;
    EXPECT_FALSE(p.sources.contains(name)) << "a directive written twice in " << text;
    p.sources[name];
    while (words >> source) p.sources[name].push_back(source);
    at = end + 2;
  }
  EXPECT_EQ(text.find("  "), std::string::npos) << text;
  return p;
}

// Whether a load of `url` under `directive` passes: the directive's sources
// or, where it is not written, default-src's. The source forms the policy
// uses: 'self' (the page's origin), a scheme ("https:") and a scheme with a
// host ("vdm://app").
bool allows(const Policy& p, const std::string& directive, const std::string& url) {
  auto it = p.sources.find(directive);
  if (it == p.sources.end()) it = p.sources.find("default-src");
  if (it == p.sources.end()) return true;
  const std::string scheme = url.substr(0, url.find(':') + 1);
  for (const std::string& s : it->second) {
    const std::string origin = s == "'self'" ? page_origin() : s;
    if (origin.back() == ':' && origin == scheme) return true;
    if (origin.find("://") != std::string::npos && url.starts_with(origin) &&
        (url.size() == origin.size() || url[origin.size()] == '/'))
      return true;
  }
  return false;
}

bool has_source(const Policy& p, const std::string& directive, const std::string& source) {
  auto it = p.sources.find(directive);
  if (it == p.sources.end()) it = p.sources.find("default-src");
  return it != p.sources.end() &&
         std::find(it->second.begin(), it->second.end(), source) != it->second.end();
}

// What the policy decides for the page: scripts only from its own files,
// style attributes allowed, images from its files, https and data
// addresses, and its own requests only to its files and the command channel.
TEST(AppConfig, PolicyLetsThePageReachOnlyWhatItNeeds) {
  const Policy p = read_policy(page_csp());
  const std::string own = page_origin() + "/";
  const std::string call = page_origin() + std::string(kCallPath) + "?%7B%22cmd%22%3A%22init%22%7D";
  struct Case {
    const char* directive;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"script-src", own + "app.js", true},
      {"script-src", "https://cdn.example/x.js", false},
      {"script-src", "http://127.0.0.1/x.js", false},
      {"script-src", "data:text/javascript,alert(1)", false},
      {"script-src", "vdm://other/x.js", false},
      {"img-src", own + "assets/logo.png", true},
      {"img-src", "https://cdn.example/banner.jpg", true},
      {"img-src", "data:image/png;base64,AA==", true},
      {"img-src", "http://cdn.example/banner.jpg", false},
      {"style-src", own + "styles.css", true},
      {"style-src", "https://cdn.example/x.css", false},
      {"connect-src", call, true},
      {"connect-src", own + "content/feed.json", true},
      {"connect-src", "https://cdn.example/launcher/content.json", false},
      {"connect-src", "http://127.0.0.1:8080/", false},
      {"font-src", own + "f.woff2", true},
      {"font-src", "https://fonts.example/f.woff2", false},
      {"frame-src", "https://example.com/", false},
      {"object-src", "https://example.com/x.swf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allows(p, c.directive, c.url), c.allowed) << c.directive << " " << c.url;
  // No inline script and no eval; inline style attributes are the page's own.
  EXPECT_FALSE(has_source(p, "script-src", "'unsafe-inline'"));
  EXPECT_FALSE(has_source(p, "script-src", "'unsafe-eval'"));
  EXPECT_TRUE(has_source(p, "style-src", "'unsafe-inline'"));
}

TEST(AppConfig, PageReachesOnlyTheFrameworkCommandsItReliesOn) {
  for (auto cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
                   "plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
                   "plugin:app|version"}) {
    EXPECT_TRUE(is_framework_command(cmd)) << cmd;
    EXPECT_TRUE(framework_command_granted(cmd)) << cmd;
  }
  // Window changes, the opener, the picker, the updater, the registrar, and
  // near-misses of granted names.
  for (auto cmd : {"plugin:window|minimize",
                   "plugin:window|close",
                   "plugin:window|hide",
                   "plugin:window|show",
                   "plugin:window|set_size",
                   "plugin:window|set_position",
                   "plugin:event|emit",
                   "plugin:shell|open",
                   "plugin:opener|open_url",
                   "plugin:opener|open_path",
                   "plugin:dialog|open",
                   "plugin:updater|check",
                   "plugin:updater|download_and_install",
                   "plugin:autostart|enable",
                   "plugin:autostart|disable",
                   "plugin:Event|listen",
                   "plugin:event|listen ",
                   "plugin:event|",
                   "plugin:",
                   "plugin:event|listen|x"}) {
    EXPECT_TRUE(is_framework_command(cmd)) << cmd;
    EXPECT_FALSE(framework_command_granted(cmd)) << cmd;
  }
  EXPECT_NE(framework_refusal_text("plugin:window|minimize").find("plugin:window|minimize"),
            std::string::npos);
  // The application's own commands are not framework commands.
  for (auto cmd : {"init", "win_minimize", "Plugin:event|listen", " plugin:event|listen"})
    EXPECT_FALSE(is_framework_command(cmd)) << cmd;
}

}  // namespace
}  // namespace vdm
