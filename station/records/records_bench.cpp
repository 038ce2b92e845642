// Records written and read per second: each write is one run committed on
// its own (as the station commits them), with two packages. The line's
// PostgreSQL database is measured too when HS_TEST_PG_URI names one:
//   python3 tests/e2e/pg_server.py build/bin/records_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "station/records/record_sink.h"
#include "station/records/records.h"
#include "station/records/records_pg.h"
#include "platform/testing/scratch_dir.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

// Everything here follows from i, so a given i gives the same run again. Ports cycle from 1 to 64:
// i = 63 gives port 64 and i = 64 gives port 1. The id stays unset, as Insert assigns it for the
// station's file and the line benchmark sets its own.
RunRecord SampleRun(int i) {
  RunRecord r;
  r.port = i % 64 + 1;
  r.physical_id = "sim-T" + std::to_string(i);
  r.interface_path = "\\\\?\\usb#vid_18d1&pid_4ee0#T" + std::to_string(i) + "#{guid}";
  r.serial = "T" + std::to_string(i);
  r.identity = "product:M50|serialno:T" + std::to_string(i) + "|secure:yes";
  r.boot_version = "M50*V2.10";
  // Result and failure text test the same i % 10, so they agree: runs 0, 10, 20 fail and carry a
  // text, the others are done with an empty one.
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
  ScratchDir scratch;
  auto records = std::move(Records::Open(scratch.path(), RecordsAccess::kWrite).value());
  int i = 0;
  for (auto _ : state) {
    // Insert writes the id into the record, so each iteration builds a new one; that small cost is
    // part of the measured time.
    RunRecord r = SampleRun(i++);
    if (Status s = records->Insert(&r); !s.ok()) state.SkipWithError(s.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a commit can spend its time waiting for the disk, which CPU time would
// not show.
BENCHMARK(BM_RecordsWrite)->UseRealTime();

void BM_RecordsRead(benchmark::State& state) {
  ScratchDir scratch;
  auto records = std::move(Records::Open(scratch.path(), RecordsAccess::kWrite).value());
  const int runs = static_cast<int>(state.range(0));
  // The file is filled before the timed loop, so only the reads count.
  for (int i = 0; i < runs; ++i) {
    RunRecord r = SampleRun(i);
    if (Status s = records->Insert(&r); !s.ok()) state.SkipWithError(s.message().c_str());
  }
  auto reader = std::move(Records::Open(scratch.path(), RecordsAccess::kRead).value());
  for (auto _ : state) benchmark::DoNotOptimize(reader->Since(0));
  // Counts runs, not calls: 3 iterations over 10000 runs make 30000 items.
  state.SetItemsProcessed(state.iterations() * runs);
}
BENCHMARK(BM_RecordsRead)->Arg(10000);

// Null when the variable is unset. The benchmarks that turn it into a std::string are registered
// only when it is set, since a string must not be built from null.
const char* LineUri() { return std::getenv("HS_TEST_PG_URI"); }

// One run per statement (one transaction each), as the sender sends them.
void BM_LineRecordsWrite(benchmark::State& state) {
  auto db = LineRecords::Connect(LineUri());
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return;
  }
  // The library may call this function several times in one process. Starting again at 1 would
  // repeat (station, host, local_id), and the database would skip those rows instead of storing
  // them.
  static int64_t next_id = 1;  // unique across the benchmark's repetitions
  for (auto _ : state) {
    RunRecord r = SampleRun(static_cast<int>(next_id));
    r.id = next_id++;
    r.station = "bench";
    r.host = "bench-host";
    if (Status s = (*db)->Send(r); !s.ok()) state.SkipWithError(s.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// A queue of runs that waited in the station's file while the database
// was away, sent and marked by the sender.
void BM_LineQueueDrain(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir scratch;
    {
      // The inner block closes this connection before the sink starts on the same file.
      auto local = std::move(Records::Open(scratch.path(), RecordsAccess::kWrite).value());
      for (int i = 0; i < runs; ++i) {
        RunRecord r = SampleRun(i);
        if (Status s = local->Insert(&r); !s.ok()) state.SkipWithError(s.message().c_str());
      }
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Each round's new file may number its runs as the last one did, so a caption of its own
    // (drain-0, drain-1) keeps them from being taken for runs already stored.
    RecordSink sink(scratch.path(), LineUri(), "drain-" + std::to_string(round++), "bench-host",
                    [&](const SinkStatus&) {
                      std::lock_guard<std::mutex> lock(mu);
                      done = true;
                      cv.notify_all();
                    });
    state.ResumeTiming();
    if (Status s = sink.Start(); !s.ok()) {
      state.SkipWithError(s.message().c_str());
      // Without a started sink the wait below might never end.
      break;
    }
    std::unique_lock<std::mutex> lock(mu);
    // The predicate also covers a callback that came before this wait began.
    cv.wait(lock, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations() * runs);
}

// Runs during static initialization, before main starts the benchmarks, so the two that need a
// database are listed only when one is named.
[[maybe_unused]] const bool registered = [] {
  if (LineUri()) {
    benchmark::RegisterBenchmark("BM_LineRecordsWrite", BM_LineRecordsWrite)->UseRealTime();
    benchmark::RegisterBenchmark("BM_LineQueueDrain", BM_LineQueueDrain)->Arg(1000)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace station

BENCHMARK_MAIN();
