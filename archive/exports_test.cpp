// The shared library as the station loads it: the three functions found by
// their plain names, and nothing thrown or dereferenced on null arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "archive/test_support.h"

namespace {

using Export = int (*)(const char*, const char*);

TEST(CratelingLibraryTest, ExportsThreeFunctionsWithCLinkage) {
  void* library = ::dlopen(CRATELING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << ::dlerror();
  auto gzip = reinterpret_cast<Export>(::dlsym(library, "GzipFile"));
  auto ungzip = reinterpret_cast<Export>(::dlsym(library, "UnGzipFile"));
  auto tar = reinterpret_cast<Export>(::dlsym(library, "CreateTarFile"));
  ASSERT_TRUE(gzip && ungzip && tar);
  // The platform layer linked into it stays private.
  EXPECT_EQ(nullptr, ::dlsym(library, "_ZN8platform7MapPathESt17basic_string_viewIcSt11char_traitsIcEE"));

  crateling::testing::ScratchDir dir;
  crateling::testing::WriteFile(dir / "a", "payload");
  EXPECT_EQ(0, gzip((dir / "a").c_str(), (dir / "a.gz").c_str()));
  EXPECT_EQ(0, ungzip((dir / "a.gz").c_str(), (dir / "b").c_str()));
  EXPECT_EQ("payload", crateling::testing::ReadFile(dir / "b"));
  EXPECT_EQ(0, tar((dir / "a").c_str(), (dir / "a.tar").c_str()));

  EXPECT_EQ(-1, gzip(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-1, ungzip(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-1, tar(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-2, tar((dir / "a").c_str(), nullptr));
  ::dlclose(library);
}

}  // namespace
