// Records written and read per second: each write is one run committed on
// its own (as the station commits them), with two packages.
#include <benchmark/benchmark.h>
#include "station/records.h"
#include "station/scratch_dir.h"

namespace station {
namespace {

// The same i gives the same run. Ports cycle through 1 to 64, starts lie a second apart, and every
// tenth run, beginning with 0, is a failure with a text.
RunRecord SampleRun(int i) {
  RunRecord r;
  r.port = i % 64 + 1;
  r.physical_id = "sim-T" + std::to_string(i);
  r.interface_path = "\\\\?\\usb#vid_18d1&pid_4ee0#T" + std::to_string(i) + "#{guid}";
  r.serial = "T" + std::to_string(i);
  r.identity = "product:M50|serialno:T" + std::to_string(i) + "|secure:yes";
  r.boot_version = "M50*V2.10";
  r.result = i % 10 ? kResultDone : kResultFailed;
  r.failure_text = i % 10 ? "" : "remote: partition locked";
  r.exit_code = 0;
  r.started_ms = 1797326923337 + i * 1000;
  r.ended_ms = r.started_ms + 42000;
  r.log_path = "log/runs/20261215/x.txt";
  r.packages = {{0, "M50*V2.10", "V2.10"}, {1, "M50*V1", "V7"}};
  return r;
}

void BM_RecordsWrite(benchmark::State& state) {
  // Declared before the records so that it is destroyed after them, and the directory outlasts
  // their use of it.
  ScratchDir scratch;
  std::string error;
  auto records = Records::Open(scratch.path(), false, &error);
  int i = 0;
  for (auto _ : state) {
    // Building the sample falls inside the timed loop, so its cost is part of the measured write.
    RunRecord r = SampleRun(i++);
    if (!records->Insert(&r, &error)) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsWrite);

void BM_RecordsRead(benchmark::State& state) {
  ScratchDir scratch;
  std::string error;
  auto records = Records::Open(scratch.path(), false, &error);
  const int runs = static_cast<int>(state.range(0));
  // Filling happens before the loop over state, so these inserts are not timed.
  for (int i = 0; i < runs; ++i) {
    RunRecord r = SampleRun(i);
    records->Insert(&r, &error);
  }
  auto reader = Records::Open(scratch.path(), true, &error);
  // DoNotOptimize keeps the compiler from discarding a result nobody uses.
  for (auto _ : state) benchmark::DoNotOptimize(reader->Since(0, &error));
  state.SetItemsProcessed(state.iterations() * runs);
}
// The argument arrives as state.range(0), the number of runs stored and counted per pass.
BENCHMARK(BM_RecordsRead)->Arg(10000);

}  // namespace
}  // namespace station

BENCHMARK_MAIN();
