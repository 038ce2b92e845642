// Speed of the converter: the decoder on a large text, and whole calls of
// the exported function on a typical parameter file against their floor in
// the same run: a plain write + fsync + rename of the same INI bytes in the
// same directory. After the runs it prints the call's time as a multiple
// of that floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "paramconv/base64.h"
#include "paramconv/ledgerkin.h"
#include "paramconv/test_support.h"

namespace {

void BM_DecodeBase64(benchmark::State& state) {
  std::string bytes(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  const std::string text = paramconv::testing::EncodeBase64(bytes, 76);
  for (auto _ : state) {
    benchmark::DoNotOptimize(paramconv::DecodeBase64(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBase64)->Arg(1 << 20);

// A scratch directory with a typical parameter file, removed at the end.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/hs_ledgerkin_bench_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    param_ = dir_ + "/param.txt";
    std::ofstream(param_, std::ios::binary)
        << paramconv::testing::EncodeBase64(paramconv::testing::Document(), 76);
  }
  ~Scratch() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  const std::string& param() const { return param_; }

 private:
  std::string dir_;
  std::string param_;
};

void BM_LedgerkinCall(benchmark::State& state) {
  Scratch scratch;
  if (!scratch.ok()) return state.SkipWithError("no temporary directory");
  for (auto _ : state) {
    if (Ledgerkin(scratch.param().c_str(), scratch.dir().c_str(), "term.ini") != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
}
BENCHMARK(BM_LedgerkinCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the INI bytes written once to a new file, made durable and
// renamed over the INI name.
void BM_PlainWriteFsyncRename(benchmark::State& state) {
  Scratch scratch;
  if (!scratch.ok()) return state.SkipWithError("no temporary directory");
  const std::string ini = paramconv::testing::IniText();
  const std::string target = scratch.dir() + "/term.ini";
  const std::string staging = target + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, ini.data(), ini.size()) == static_cast<ssize_t>(ini.size()) &&
                    ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(staging.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration (of the last repetition or the
// median when there are aggregates) for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.iterations > 0) times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    const auto call = times_.find("BM_LedgerkinCall");
    const auto floor = times_.find("BM_PlainWriteFsyncRename");
    if (call == times_.end() || floor == times_.end() || floor->second <= 0) return;
    std::printf("\nLedgerkin call / plain write + fsync + rename: %.3f / %.3f ms = %.2f\n",
                call->second, floor->second, call->second / floor->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
