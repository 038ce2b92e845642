// Supervisor: what one worker's run tells the station (its notifications,
// its result file, its exit) and the outcome recorded for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/common/file_system.h"
#include "station/common/status.h"
#include "station/records/records.h"

namespace station {

// The notifications of one run as they arrive.
struct RunProgress {
  int percent = -1;       // the current image's last percentage; -1 none yet
  int images_started = 0; // image steps begun (every other 1002)
  int images_done = 0;
  std::string partition;  // the named partition of the last flash code
  bool all_done = false;
  bool no_match = false;
  std::string failure_text;  // the error part of "Hollowstave|<port>|<error>"

  // UM_PORT_STATUS's lParam: a percentage or a status code.
  void OnStatus(int64_t value);
  void OnFailureText(const std::string& text);
};

// The worker's result file (HOLLOWSTAVE_RESULT_FILE).
struct WorkerResult {
  std::string end;  // done, bootloader_updated, image_failed, no_match, ...
  std::string identity;
  std::string boot_version;
  std::vector<FlashedPackage> packages;
  // The terminal the worker opened, when it could tell: the serial number
  // as its bytes and its place ("usb-<bus>-<ports>", empty for none).
  std::optional<std::string> serial = std::nullopt;
  std::string location = {};
  std::vector<PackageManifest> manifests = {};  // each signed package's manifest
  std::vector<SentImage> images = {};           // each image sent whole
};
// The result, or nullopt when there is no file (an older worker, or one that
// died before writing it). An error saying why when the file is there but
// cannot be read, or is not a whole result of the right types: the run is
// then decided as one without a result, and the station shows the reason.
StatusOr<std::optional<WorkerResult>> ReadWorkerResult(FileSystem& fs, const std::string& path);

struct ProcessEnd {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool killed_as_stuck = false;
};

struct Outcome {
  std::string result;  // a kResult* name
  std::string text;    // the failure text, or why it failed
};

// The terminal a worker was started for: its serial number and physical id
// ("usb-<bus>-<ports>" or "sim-<serial>"). An empty serial checks nothing.
struct StartedFor {
  std::string serial;
  std::string physical_id;
};

// A result file that names another terminal than the one the worker was
// started for fails the run ("flashed a different terminal: ...", device
// text escaped), whatever else it says: the record must name the unit
// that was flashed. Otherwise the result file decides when there is one;
// without it the exit and the notifications do. A terminal that left
// mid-run says so when nothing better explains the failure.
Outcome DecideOutcome(const RunProgress& progress, const std::optional<WorkerResult>& result,
                      const ProcessEnd& end, bool left_during_run,
                      const StartedFor& started_for = {});

}  // namespace station
