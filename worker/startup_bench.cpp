// Start-up costs: loading a package description at the tables' limits, and
// a whole start-up over 49 typical packages. Each iteration parses afresh.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env.h"
#include "worker/worker_state.h"

namespace {

// Times package loading on generated descriptions written to a temporary station folder.
// MakeDescription builds the ini text, and Station writes it under unzip/1 and up, then removes
// the folder when it goes out of scope. Both benchmarks prepare the files once outside the timed
// loop. Each iteration then makes a new environment, resets the process state and builds a new
// dialog, so these steps are part of the measured time.
std::string MakeDescription(int groups, int files_per_group, int records) {
  std::string text = "[GROUPCOUNT]\r\ncount=" + std::to_string(groups) + "\r\n";
  for (int g = 0; g < groups; ++g) {
    text += "[GROUP" + std::to_string(g) + "]\r\nver=M50.HD*V" + std::to_string(g) +
            "\r\ncount=" + std::to_string(files_per_group) + "\r\nboot=0\r\n";
    for (int f = 0; f < files_per_group; ++f) {
      // Numbers run on across groups to match the fullname values below: with 10 files per group,
      // file 3 of group 2 is image_23.
      text += "FILE" + std::to_string(f) + "=image_" + std::to_string(g * files_per_group + f) +
              ".img\r\n";
    }
  }
  text += "[FILECOUNT]\r\ncount=" + std::to_string(records) + "\r\n";
  for (int i = 0; i < records; ++i) {
    // Sector names repeat after 40 records, so record 45 is again part5.
    text += "[FILE" + std::to_string(i) + "]\r\nsector=part" + std::to_string(i % 40) +
            "\r\nfullname=image_" + std::to_string(i) + ".img\r\nver=1.0\r\nisupdate=1\r\n";
  }
  text += "[VERSION]\r\nPACKNAME=D:\\fw\\FW_M50_V1.0.0.zip\r\n";
  return text;
}

class Station {
 public:
  Station(int packages, const std::string& description) {
    char tmpl[] = "/tmp/hs_startup_bench_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    dir_ = ::mkdtemp(tmpl);
    for (int i = 1; i <= packages; ++i) {
      const auto pkg = std::filesystem::path(dir_) / "unzip" / std::to_string(i);
      std::filesystem::create_directories(pkg);
      std::ofstream(pkg / "newconfig.ini", std::ios::binary) << description;
    }
  }
  ~Station() { std::filesystem::remove_all(dir_); }
  std::string CommandLine(int packages) const {
    // StartUp drops the opening quote and cuts after the last separator, which leaves the
    // temporary folder as base. The vid, pid and GUID parts must stay, or it returns early and the
    // benchmark measures nothing useful. Mode 0 leaves slot 0 unloaded.
    return "\"" + dir_ + "/Hollowstave_2\" @\\\\?\\usb#vid_18d1&pid_4ee0#B#"
           "{a5dcbf10-6530-11d2-901f-00c04fb951ed},0," + std::to_string(packages) + ",1";
  }
  std::string Description(int i) const {
    return dir_ + "/unzip\\" + std::to_string(i) + "\\newconfig.ini";
  }

 private:
  std::string dir_;
};

void BM_LoadDescriptionAtLimits(benchmark::State& state) {
  Station station(1, MakeDescription(worker::kMaxGroups, worker::kMaxGroupFiles,
                                     worker::kMaxFileRecords));
  for (auto _ : state) {
    auto env = platform::NewPosixEnv();
    worker::Process().Reset(env.get());
    auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
    dlg->LoadPackageDescription(1, station.Description(1));
    benchmark::DoNotOptimize(dlg->Arr_Nlc[1].Arr_File.size());
  }
}
BENCHMARK(BM_LoadDescriptionAtLimits)->Unit(benchmark::kMillisecond);

void BM_StartUp49TypicalPackages(benchmark::State& state) {
  // The highest numbered slot, so StartUp does not cut the count.
  constexpr int kPackages = 49;
  // 10 groups of 10 files name image_0 to image_99, one for each of the 100 records.
  Station station(kPackages, MakeDescription(10, 10, 100));
  for (auto _ : state) {
    auto env = platform::NewPosixEnv();
    worker::Process().Reset(env.get());
    auto dlg = std::make_unique<worker::CHollowstave_2Dlg>(env.get());
    benchmark::DoNotOptimize(dlg->StartUp(station.CommandLine(kPackages)));
  }
}
BENCHMARK(BM_StartUp49TypicalPackages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
