// The package rules shared by the worker and the station.
#include "worker/package_rules.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "worker/testing_env.h"

namespace worker {
namespace {

TEST(PackageRulesTest, ListSafeText) {
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"boot.img", true},      {"sub\\dir/a b.img", true}, {"", true},
      {"a*b", false},          {"a|b", false},             {"a\rb", false},
      {"a\x7f", false},        {std::string("a\0b", 3), false},
      {"caf\xc3\xa9.img", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.safe, IsListSafeText(c.text));
  }
}

TEST(PackageRulesTest, StaysInsideFolder) {
  // A real package folder with links in it, and a folder beside it whose
  // name starts like the package's.
  testing::ScratchDir dir;
  const std::string base = dir.base();
  dir.Write("unzip/1/sub/a.img", "");
  dir.Write("unzip/10/x.img", "");
  dir.Write("secret.txt", "");
  ASSERT_EQ(0, ::symlink((base + "secret.txt").c_str(), (base + "unzip/1/out.img").c_str()));
  ASSERT_EQ(0, ::symlink("sub/a.img", (base + "unzip/1/in.img").c_str()));
  ASSERT_EQ(0, ::symlink("..", (base + "unzip/1/parent").c_str()));
  ASSERT_EQ(0, ::symlink("/nowhere/at/all", (base + "unzip/1/dangling").c_str()));
  const std::string folder = base + "unzip\\1\\";
  struct Case {
    std::string name;
    bool inside;
  } cases[] = {
      {"sub\\a.img", true},
      {"sub/../sub/a.img", true},
      {"missing.img", true},           // judged by its text; the flash finds it missing
      {"new\\..\\..\\1\\a.img", true},  // climbs and comes back
      {"", true},
      {"in.img", true},
      {"..\\secret.txt", false},
      {"..\\..\\..\\..\\..\\secret.txt", false},
      {"..\\10\\x.img", false},
      {"sub\\..\\..\\1x", false},
      {"/etc/passwd", false},
      {"\\etc\\passwd", false},
      {"out.img", false},
      {"parent\\10\\x.img", false},
      {"parent\\1\\sub\\a.img", true},  // out through a link and back in
      {"dangling", true},               // leads nowhere that exists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inside, StaysInsideFolder(folder, c.name));
  }
}

}  // namespace
}  // namespace worker
