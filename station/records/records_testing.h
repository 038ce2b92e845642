// For the records' tests: a Status checked with its reason shown, the
// value of a StatusOr that must have one, a run with every field set, and
// the first word of a sender.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "station/common/status.h"
#include "station/records/record_sink.h"
#include "station/records/records.h"
#include "station/records/run_record.h"

#define ASSERT_OK(expr)                                              \
  do {                                                               \
    const ::station::Status status_ = (expr);                        \
    ASSERT_TRUE(status_.ok()) << #expr << ": " << status_.message(); \
  } while (0)

namespace station {

// The value, or a failed test and a default one.
template <typename T>
T Value(StatusOr<T> result) {
  EXPECT_TRUE(result.ok()) << result.status().message();
  return result.ok() ? std::move(result).value() : T();
}

}  // namespace station

namespace station {

// A run with every field set, none to its default.
inline RunRecord EveryFieldSet() {
  RunRecord r;
  r.port = 7;
  r.station = "Line 3";
  r.host = "bench-7";
  r.physical_id = "sim-T1";
  r.interface_path = "path";
  r.serial = "T1";
  r.identity = "product:M50";
  r.boot_version = "M50*V1";
  r.result = kResultFailed;
  r.failure_text = "remote: it's \"locked\"";
  r.exit_code = 0;
  r.signal = 9;
  r.left_during_run = true;
  r.started_ms = 1797326923337;
  r.ended_ms = r.started_ms + 2500;
  r.log_path = "log/runs/x.txt";
  r.packages = {{0, "G0", "V1"}, {2, "G2", "V7"}};
  r.manifests = {{2, std::string(64, 'a'), "8DDAB8FAAC3455B9"}};
  r.images = {{2, "boot.img", std::string(64, 'b')}, {2, "img/a system.img", std::string(64, 'c')}};
  r.attempt = 3;
  r.first_run_key = std::string(32, 'f');
  r.label = "MAC 00:1A:2B:3C:4D:5E <b>";
  r.power_cycled = true;
  return r;
}

inline std::string Show(const ColumnValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  return "NULL";
}

// `got` has each run column and package of `want`.
inline void ExpectSameRun(const RunRecord& want, const RunRecord& got) {
  for (const RunColumn& c : RunColumns()) {
    EXPECT_EQ(Show(c.get(want)), Show(c.get(got))) << c.name;
  }
  ASSERT_EQ(want.packages.size(), got.packages.size());
  for (size_t i = 0; i < want.packages.size(); ++i) {
    EXPECT_EQ(std::make_tuple(want.packages[i].slot, want.packages[i].group, want.packages[i].version),
              std::make_tuple(got.packages[i].slot, got.packages[i].group, got.packages[i].version));
  }
}

// One run (EveryFieldSet) in DIR/records.sqlite, made when missing.
inline void StoreOneRun(const std::string& dir) {
  auto records = Records::Open(dir, RecordsAccess::kWrite);
  ASSERT_TRUE(records.ok()) << records.status().message();
  RunRecord run = EveryFieldSet();
  ASSERT_OK((*records)->Insert(&run));
}

// The first status of a sender started on `dir` towards `uri`, as
// station "Line 3" on host "bench-7".
inline std::optional<SinkStatus> FirstSinkStatus(const std::string& dir, const std::string& uri) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SinkStatus> first;
  RecordSink sink(dir, uri, "Line 3", "bench-7", [&](const SinkStatus& s) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first) first = s;
    cv.notify_all();
  });
  const Status started = sink.Start();
  EXPECT_TRUE(started.ok()) << started.message();
  if (!started.ok()) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu);
  // Only a bound for a sender that never reports; no test waits for it.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return first.has_value(); }));
  return first;
}

}  // namespace station
