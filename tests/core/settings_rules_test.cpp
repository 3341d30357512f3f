/*
 * Table tests for the settings checks: validate_api_base, is_allowed_data_dir with path_is_within,
 * is_valid_java_path and is_allowed_jvm_args. Each test builds rows of input and expected verdict
 * and checks them one by one, printing the input on failure. The data-dir and java tests first
 * build a temporary tree of directories, files and symbolic links, so that their verdicts depend
 * on how a path resolves and not only on its spelling. The api and jvm tables work on text alone.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "support/test_support.h"

namespace zern {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// ---- validate_api_base ---------------------------------------------------------------------

TEST(ValidateApiBase, Table) {
  // Accepted: https in any letter case, a host name, IPv4 or bracketed IPv6 address, an optional
  // port and at most a bare "/". Refused: any other scheme, a longer path, user info, a query or
  // fragment, surrounding white space, a port past 65535 and an empty host.
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"https://api.zern.net", true},
      {"https://api.zern.net/", true},
      {"HTTPS://API.ZERN.NET", true},
      {"https://api.zern.net:8443", true},
      {"https://api.zern.net:8443/", true},
      {"https://127.0.0.1:8443", true},
      {"https://[::1]:8443/", true},
      {"http://127.0.0.1:8080", false},
      {"http://api.zern.net", false},
      {"ftp://api.zern.net", false},
      {"https://api.zern.net/v1", false},
      {"https://api.zern.net/v1/", false},
      {"https://user@api.zern.net", false},
      {"https://user:pw@api.zern.net", false},
      {"https://:pw@api.zern.net", false},
      {"https://api.zern.net/?x=1", false},
      {"https://api.zern.net?x=1", false},
      {"https://api.zern.net#top", false},
      {"https://api.zern.net/#", false},
      {" https://api.zern.net", false},
      {"https://api.zern.net ", false},
      {"https://api.zern.net\n", false},
      {"\thttps://api.zern.net", false},
      {"https://api.zern.net:99999", false},
      {"https://", false},
      {"https:///", false},
      {"api.zern.net", false},
      {"not a url", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(validate_api_base(row.text), row.ok) << row.text;
}

// ---- is_allowed_data_dir -------------------------------------------------------------------

TEST(IsAllowedDataDir, Table) {
  TempDir t;
  // canonical is applied first so the home path has no links in it and the rows compare against a
  // resolved path.
  fs::path home = fs::canonical(t.path()) / "home" / "player";
  fs::create_directories(home);
  // A link leading to /etc must be refused, even though it sits inside an allowed home.
  fs::create_symlink("/etc", home / "to_etc");
  fs::create_symlink(home, t / "home_link");
  // A dangling link whose target would lie inside the temp folder; the row below still expects a
  // path through it to be accepted.
  fs::create_symlink(t / "missing-target", home / "dangling");
  // The temp folder itself must be an allowed place for the rows that expect true.
  ASSERT_FALSE(fs::canonical(t.path()).string().starts_with("/var/")) << t.path();

  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {home.string(), true},
      {(home / "games").string(), true},
      {(home / "games" / "deeper" / "still").string(), true},
      {(home / "games/").string(), true},
      {(home / "./games").string(), true},
      {(t / "home_link" / "games").string(), true},
      {(home / "dangling" / "x").string(), true},
      {"games", false},
      {"./games", false},
      {"", false},
      {(home / ".." / "x").string(), false},
      {(home / "games" / "..").string(), false},
      {"/", false},
      {"//", false},
      {"/usr/local/games", false},
      {"/usr", false},
      {"/var/tmp/x", false},
      {"/etc/zern", false},
      {"/root/zern", false},
      {"/proc/self", false},
      {"/sys", false},
      {"/dev/shm/zern", false},
      {"/boot/zern", false},
      // /bin and /lib are links into /usr on this system: resolved, not lexical.
      {"/bin/zern", false},
      {"/lib64/zern", false},
      {(home / "to_etc").string(), false},
      {(home / "to_etc" / "new").string(), false},
      // Nothing of these exists but "/" itself, which is refused.
      {"/nonexistent-zern-root/games", false},
  };
  // The rows also show that ".." is refused even when it would end inside home, while "." and a
  // trailing slash are accepted.
  for (const Row& row : rows) EXPECT_EQ(is_allowed_data_dir(row.text), row.ok) << row.text;
  // Nothing is created by the check.
  EXPECT_FALSE(fs::exists(home / "games"));
}

// Prefixes are compared by whole path components, and a directory counts as within itself.
TEST(IsAllowedDataDir, WholeComponentsOnly) {
  // /binaries is not below /bin, /variant not below /var.
  EXPECT_FALSE(path_is_within("/bin", "/binaries"));
  EXPECT_FALSE(path_is_within("/var", "/variant"));
  EXPECT_TRUE(path_is_within("/var", "/var/x"));
  EXPECT_TRUE(path_is_within("/var", "/var"));
}

// ---- is_valid_java_path --------------------------------------------------------------------

TEST(IsValidJavaPath, Table) {
  TempDir t;
  fs::path bin = t / "opt" / "jdk" / "bin";
  fs::create_directories(bin);
  // java17 is a valid file with the wrong name; JAVA and JavaW.EXE show the name is matched
  // without regard to letter case.
  for (const char* name : {"JAVA", "java", "javaw", "java.exe", "JavaW.EXE", "java17"})
    write_file(bin / name, "");
  // A directory named java, which must be refused because it is not a regular file.
  fs::create_directories(bin / "folder" / "java");
  fs::create_symlink(bin / "java", t / "java");
  fs::create_directories(t / "links");
  // This link is accepted because its own name is java and its target is a regular file, even
  // though the target is named java17.
  fs::create_symlink(bin / "java17", t / "links" / "java");
  // A link named javaw that leads to a directory, and next a link named java.exe that leads
  // nowhere; both must be refused.
  fs::create_symlink(bin / "folder", t / "links" / "javaw");
  fs::create_symlink(bin / "none", t / "links" / "java.exe");

  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {(bin / "JAVA").string(), true},
      {(bin / "java").string(), true},
      {(bin / "javaw").string(), true},
      {(bin / "java.exe").string(), true},
      {(bin / "JavaW.EXE").string(), true},
      {(t / "java").string(), true},
      {(t / "links" / "java").string(), true},  // a link named java to a regular file
      {bin.string(), false},
      {(bin / "java17").string(), false},
      {(bin / "folder" / "java").string(), false},
      {(t / "links" / "javaw").string(), false},
      {(t / "links" / "java.exe").string(), false},
      {(bin / "missing" / "java").string(), false},
      {(bin / ".." / "bin" / "java").string(), false},
      {"bin/java", false},
      {"java", false},
      {"", false},
  };
  // Relative paths and any ".." component are refused even when the file behind them exists.
  for (const Row& row : rows) EXPECT_EQ(is_valid_java_path(row.text), row.ok) << row.text;
}

// ---- is_allowed_jvm_args -------------------------------------------------------------------

TEST(IsAllowedJvmArgs, Table) {
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {"-XX:+UseG1GC -XX:MaxGCPauseMillis=50", true},
      {"", true},
      {"   \t\n ", true},
      {"-Xmx4G", true},
      {"-XX:+UseZGC", true},
      {"-Dfile.encoding=UTF-8", true},
      {"--add-opens=java.base/java.lang=ALL-UNNAMED", true},
      {"--add-exports=java.base/sun.nio.ch=ALL-UNNAMED", true},
      {"-d64", true},
      {"  -Xmx4G\t\t-Xms1G  ", true},
      {"-Xmx4G\u00a0-Xms1G", true},
      {"-Xmx4G\u3000-Xms1G", true},
      {"-Da=$(x)<y>\\z", true},
      {"-D" + std::string(254, 'a'), true},   // 256 bytes
      {"-D" + std::string(255, 'a'), false},  // 257 bytes
      {"-D" + std::string(298, 'a'), false},  // 300 bytes
      {"-Xmx4G; rm", false},
      {"-Xmx4G rm", false},
      {"-", false},
      {"-Xmx4G -", false},
      {"-jar", false},
      {"-verbose", false},
      {"-cp", false},
      {"--class-path=x", false},
      {"-Xbootclasspath/a:x", false},
      {"-XBOOTCLASSPATH/p:x", false},
      {"-XX:OnOutOfMemoryError=x", false},
      {"-XX:OnError=x", false},
      {"-Dx=ONCRASH", false},
      {"-XX:+CrashOnOutOfMemoryError", false},
      {"-javaagent:x.jar", false},
      {"-agentlib:jdwp=transport=dt_socket", false},
      {"-agentpath:/x.so", false},
      {"-Xrunjdwp:transport=dt_socket", false},
      {"-XRUNhprof", false},
      {"-XX:VMOptionsFile=/tmp/opts", false},
      {"-XX:Flags=/tmp/flags", false},
      {"-Da=\"b\"", false},
      {"-Da&b", false},
      {"-Da'b", false},
      {"-Da`b", false},
      {"-Da|b", false},
      {std::string("-Da\x01") + "b", false},
      {"-Da\x7f", false},
      {"-Da\u0086", false},
      {"-Da\u009f", false},
      {"-Da\u00a1", true},
      {"-Dname=Игрок", true},
  };
  for (const Row& row : rows) EXPECT_EQ(is_allowed_jvm_args(row.text), row.ok) << row.text;
}

}  // namespace
}  // namespace zern
