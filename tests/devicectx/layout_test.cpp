/*
 * Checks how the default base folder is chosen: from the answer of an xdg-user-dir program when it
 * is usable, otherwise from Pictures under HOME. Each case puts a fake script into a temporary
 * folder that is the whole PATH, so a tool installed on the machine cannot interfere.
 */
#include "devicectx/layout.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "testutil/env_guard.h"
#include "testutil/tempdir.h"

namespace tolvo::devicectx {
namespace {

TEST(LayoutTest, PicturesFolderFromXdgUserDir) {
  testutil::TempDir dir;
  const std::string home = dir / "home";
  const std::string bin = dir / "bin";
  struct Case {
    const char* script;  // body of the fake xdg-user-dir; nullptr: none on PATH
    std::string want;
  };
  // An answer counts if it is an absolute path other than home and the exit status is 0. The sixth
  // case prints a good path but exits with 1, so it falls back.
  const Case cases[] = {
      {"echo /data/Bilder", "/data/Bilder/Tolvo"},
      {"echo \"$HOME\"", home + "/Pictures/Tolvo"},  // the tool's fallback to home
      {"echo \"$HOME/\"", home + "/Pictures/Tolvo"},
      {"echo", home + "/Pictures/Tolvo"},
      {"echo relative/Pics", home + "/Pictures/Tolvo"},
      {"echo /data/Bilder; exit 1", home + "/Pictures/Tolvo"},
      {nullptr, home + "/Pictures/Tolvo"},
  };
  testutil::EnvGuard homeEnv("HOME", home);
  testutil::EnvGuard pathEnv("PATH", bin);
  for (const auto& c : cases) {
    // Clears the script of the previous case, without which the last case would still find one.
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    if (c.script) {
      // The script exits with 2 unless it is asked for PICTURES, so the first case also proves the
      // argument.
      testutil::WriteAll(bin + "/xdg-user-dir", std::string("#!/bin/sh\n[ \"$1\" = PICTURES ] || exit 2\n") +
                                                    c.script + "\n");
      ASSERT_EQ(::chmod((bin + "/xdg-user-dir").c_str(), 0755), 0);
    }
    auto got = DefaultBasePath();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << (c.script ? c.script : "(no xdg-user-dir)");
  }
}

TEST(LayoutTest, NoHomeIsAnError) {
  testutil::EnvGuard homeEnv("HOME", "");
  EXPECT_FALSE(DefaultBasePath());
}

}  // namespace
}  // namespace tolvo::devicectx
