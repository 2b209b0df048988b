/*
 * Checks how cdn_base, client_base and launcher_base come from the VDM_CDN variable or the
 * built-in base. The variable is read at each call: trailing slashes are trimmed, every other byte
 * is kept, and text that is not valid UTF-8 falls back to the built-in.
 */
#include <gtest/gtest.h>

#include "net/cdn.hpp"
#include "support/test_env.hpp"
#include "vdm/config.hpp"

namespace vdm {
namespace {

struct BaseCase {
  const char* name;
  // An empty string is a set variable, not an unset one.
  const char* env;  // null: unset
  std::string cdn;
};

TEST(CdnBase, DerivesEveryBaseFromTheEnvironmentOrTheBuiltIn) {
  const std::string builtin = config::kBuiltinCdnBase;
  ASSERT_EQ(builtin.rfind("https://", 0), 0u);
  ASSERT_TRUE(builtin.ends_with("/marrowdeep"));
  // "///" trims to "" and, like an empty variable, stays empty instead of falling back.
  const BaseCase cases[] = {
      {"unset", nullptr, builtin},
      {"plain", "http://127.0.0.1:8080/cdn", "http://127.0.0.1:8080/cdn"},
      {"one trailing slash", "http://h/x/", "http://h/x"},
      {"three trailing slashes", "http://h/x///", "http://h/x"},
      {"empty stays empty", "", ""},
      {"only slashes", "///", ""},
      {"backslash kept", "http://h/x\\", "http://h/x\\"},
      {"spaces kept", " http://h/x ", " http://h/x "},
      {"inner slashes kept", "http://h//x", "http://h//x"},
      {"valid non-ascii", "http://h/\xc3\xa9/", "http://h/\xc3\xa9"},
      {"invalid utf-8 falls back", "http://h/\xff", builtin},
      {"overlong utf-8 falls back", "http://h/\xc0\xaf", builtin},
      {"truncated utf-8 falls back", "http://h/\xe2\x82", builtin},
      {"surrogate falls back", "http://h/\xed\xa0\x80", builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("VDM_CDN", c.env);
    EXPECT_EQ(cdn_base(), c.cdn);
    // Suffixes go on the trimmed base, so an empty base gives "/client".
    EXPECT_EQ(client_base(), c.cdn + "/client");
    EXPECT_EQ(launcher_base(), c.cdn + "/launcher");
  }
}

TEST(CdnBase, ReadsTheEnvironmentAtEveryCall) {
  test::ScopedEnv env("VDM_CDN", "http://first");
  EXPECT_EQ(client_base(), "http://first/client");
  // Changed mid-test with no new guard, showing no earlier value is cached.
  setenv("VDM_CDN", "http://second/", 1);
  EXPECT_EQ(client_base(), "http://second/client");
  unsetenv("VDM_CDN");
  EXPECT_EQ(cdn_base(), config::kBuiltinCdnBase);
}

}  // namespace
}  // namespace vdm
