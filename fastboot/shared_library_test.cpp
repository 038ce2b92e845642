// libHollowstave_2.so as an outside caller meets it: exactly the eight
// device functions are exported, and they work when loaded at run time.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The dynamic symbols the library defines, as nm reports them.
std::set<std::string> DefinedSymbols(const std::string& path) {
  std::set<std::string> symbols;
  const std::string command = "nm -D --defined-only '" + path + "'";
  FILE* nm = ::popen(command.c_str(), "r");
  if (nm == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400] = {};
    // "<address> <type> <name>"
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) symbols.insert(name);
  }
  ::pclose(nm);
  return symbols;
}

TEST(SharedLibraryTest, ExportsOnlyTheDeviceFunctions) {
  // Nothing of the client, the platform layer or the runtime leaks out.
  EXPECT_EQ(DefinedSymbols(HS_FLASH_LIBRARY_PATH),
            (std::set<std::string>{"WinFB_BootLoader", "WinFB_CloseUsb",
                                   "WinFB_GetBootVersion", "WinFB_GetHandle",
                                   "WinFB_GetVariousInfo", "WinFB_NewDownLoad",
                                   "WinFB_OpenUsb", "WinFB_Reboot"}));
}

TEST(SharedLibraryTest, FunctionsWorkThroughDlopen) {
  void* library = ::dlopen(HS_FLASH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  using GetHandle = int (*)();
  using CloseUsb = int (*)(void*);
  using OpenUsb = void* (*)(const char*);
  using GetBootVersion = int (*)(void*, char*);
  auto get_handle = reinterpret_cast<GetHandle>(::dlsym(library, "WinFB_GetHandle"));
  auto close_usb = reinterpret_cast<CloseUsb>(::dlsym(library, "WinFB_CloseUsb"));
  auto open_usb = reinterpret_cast<OpenUsb>(::dlsym(library, "WinFB_OpenUsb"));
  auto boot_version = reinterpret_cast<GetBootVersion>(::dlsym(library, "WinFB_GetBootVersion"));
  ASSERT_NE(get_handle, nullptr);
  ASSERT_NE(close_usb, nullptr);
  ASSERT_NE(open_usb, nullptr);
  ASSERT_NE(boot_version, nullptr);

  EXPECT_EQ(get_handle(), 0);
  EXPECT_EQ(close_usb(nullptr), 0);
  char version[64] = "untouched";
  EXPECT_EQ(boot_version(nullptr, version), -1);
  EXPECT_EQ(open_usb("tcp:127.0.0.1:1"), nullptr);
  EXPECT_EQ(get_handle(), 0);
  // Left loaded: the library's process-wide state lives until the process
  // ends, as it does for any caller.
}

}  // namespace
