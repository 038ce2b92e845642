// Fuzzes both package loaders on file bytes: para.ini's model list and a
// package's newconfig.ini, read from a real file through the real profile
// reader, and checks that the loaded model keeps within its tables.
//   input: [loader selector] then the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "worker/worker_state.h"

namespace {

std::string ScratchFile() {
  return "/tmp/fuzz_package_loader_" + std::to_string(::getpid()) + ".ini";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string path = ScratchFile();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, file);
  std::fclose(file);

  // A fresh environment parses the file afresh.
  const std::unique_ptr<platform::Env> env = platform::NewPosixEnv();
  worker::Process().Reset(env.get());
  auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
  if (data[0] & 1) {
    dlg->LoadModelList(path);
    for (const auto& model : dlg->szModel) {
      if (std::memchr(model.data(), '\0', model.size()) == nullptr) __builtin_trap();
    }
  } else {
    dlg->LoadPackageDescription(1, path);
    const worker::PackageDescription& package = dlg->Arr_Nlc[1];
    if (package.nGroupCount > worker::kMaxGroups) __builtin_trap();
    if (package.Arr_Group.size() != static_cast<size_t>(std::max(package.nGroupCount, 0))) {
      __builtin_trap();
    }
    for (const worker::FileGroup& group : package.Arr_Group) {
      if (group.nFileCount > worker::kMaxGroupFiles ||
          group.strFile.size() != static_cast<size_t>(std::max(group.nFileCount, 0))) {
        __builtin_trap();
      }
    }
    if (package.Arr_File.size() > static_cast<size_t>(worker::kMaxFileRecords)) __builtin_trap();
  }
  worker::Process().Reset(nullptr);
  return 0;
}
