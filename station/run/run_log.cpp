#include "station/run/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace station {
namespace {

constexpr const char* kNotKept = "the run's log is not kept: ";

}  // namespace

RunLogNames NameRunLog(const std::string& dir, int64_t started_ms, int port, int station_pid,
                       int sequence) {
  const time_t seconds = static_cast<time_t>(started_ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char day[16], stamp[16];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  std::strftime(stamp, sizeof stamp, "%H%M%S", &utc);
  RunLogNames names;
  names.folder = std::string("log/runs/") + day;
  const std::string name = std::string(stamp) + "_port" + std::to_string(port) + "_" +
                           std::to_string(station_pid) + "-" + std::to_string(sequence);
  names.log_path = names.folder + "/" + name + ".txt";
  names.result_path = dir + "/" + names.folder + "/" + name + ".result.json";
  return names;
}

StatusOr<std::unique_ptr<platform::ExclusiveFile>> OpenRunLog(FileSystem& fs,
                                                              const std::string& dir,
                                                              const RunLogNames& names) {
  for (size_t end = 0; end != std::string::npos;) {
    end = names.folder.find('/', end + 1);
    const Status made = fs.MakeDirectory(dir + "/" + names.folder.substr(0, end));
    if (!made.ok()) return made.Prefixed(kNotKept);
  }
  const std::string path = dir + "/" + names.log_path;
  auto log = fs.OpenExclusive(path, platform::OpenMode::kAppend, 0);
  if (!log) {
    return Status::Error(std::string(kNotKept) + "cannot open " + path + ": " +
                         std::strerror(errno));
  }
  return log;
}

}  // namespace station
