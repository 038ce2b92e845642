// The plant's MES as a destination of the station's runs (mes_url=): each
// run, oldest first, as one JSON POST of its record (the same fields as
// the dashboard's /api/units) with its run key, in the body and in the
// Idempotency-Key header, so that a run sent again after an answer lost on
// the way is known as the one the MES already has. A run is marked sent
// only after a 2xx answer; a RecordSink (record_sink.h) drives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "station/records/record_sink.h"

namespace station {

struct MesOptions {
  std::string url;
  std::string token;  // empty: none
  std::chrono::milliseconds timeout{10000};
};

// The key a run is known by at the MES: its run key, or for a run of a
// file older than run keys, its host and its id in that file.
std::string MesKey(const RunRecord& run);

// The body the MES gets for `run`.
std::string MesBody(const RunRecord& run);

std::unique_ptr<SinkTarget> MesTarget(MesOptions options);

}  // namespace station
