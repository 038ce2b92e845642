// The shared library as the station loads it: the functions found by their
// plain names, and nothing thrown or dereferenced on null arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "archive/crateling.h"
#include "archive/test_support.h"

namespace {

using Export = int (*)(const char*, const char*);

TEST(CratelingLibraryTest, ExportsThreeFunctionsWithCLinkage) {
  // RTLD_NOW resolves all symbols at load, so an unresolved function fails here and not in a later
  // call; RTLD_LOCAL keeps the library's names out of the global scope.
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
  // The 7-byte payload goes from a to a.gz to b, so a match proves both directions together.
  EXPECT_EQ(0, gzip((dir / "a").c_str(), (dir / "a.gz").c_str()));
  EXPECT_EQ(0, ungzip((dir / "a.gz").c_str(), (dir / "b").c_str()));
  EXPECT_EQ("payload", crateling::testing::ReadFile(dir / "b"));
  EXPECT_EQ(0, tar((dir / "a").c_str(), (dir / "a.tar").c_str()));

  // A null source or list is reported before the target is considered, so the valid second
  // argument plays no part.
  EXPECT_EQ(-1, gzip(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-1, ungzip(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-1, tar(nullptr, (dir / "c").c_str()));
  EXPECT_EQ(-2, tar((dir / "a").c_str(), nullptr));
  ::dlclose(library);
}

TEST(CratelingLibraryTest, ExportsCreateTarArchive) {
  void* library = ::dlopen(CRATELING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << ::dlerror();
  // Taking the type from the header's declaration keeps the call below in step with it if the
  // signature changes.
  auto archive =
      reinterpret_cast<decltype(&CreateTarArchive)>(::dlsym(library, "CreateTarArchive"));
  ASSERT_NE(nullptr, archive);
  crateling::testing::ScratchDir dir;
  crateling::testing::WriteFile(dir / "a", "payload");
  // The member stores bare pointers, so this string has to outlive the calls that use it.
  const std::string path = dir / "a";
  const CratelingMember member{path.c_str(), "logs/a"};
  EXPECT_EQ(0, archive(&member, 1, (dir / "a.tar").c_str()));
  // A count of 1 makes the null array an error; with a count of 0 it would be accepted.
  EXPECT_EQ(-1, archive(nullptr, 1, (dir / "b.tar").c_str()));
  EXPECT_EQ(-2, archive(&member, 1, nullptr));
  ::dlclose(library);
}

}  // namespace
