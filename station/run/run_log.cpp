/*
 * Names a run's log and result file from its start time, port, station process and sequence, then
 * opens the log, falling back to a second folder. The names NameRunLog makes go to OpenRunLog,
 * which rewrites them only when the log was opened in the second folder; a caller must therefore
 * read the paths after that call.
 */
#include "station/run/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "station/common/station_files.h"

namespace station {
namespace {

// The folders of `names` below `root`, and the log opened in them.
StatusOr<std::unique_ptr<platform::ExclusiveFile>> OpenIn(FileSystem& fs, const std::string& root,
                                                          const RunLogNames& names) {
  // Makes one level per pass, parents first: for log/runs/20261215, end is 3, then 8, then npos,
  // whose substr is the whole folder.
  for (size_t end = 0; end != std::string::npos;) {
    end = names.folder.find('/', end + 1);
    const Status made = fs.MakeDirectory(root + "/" + names.folder.substr(0, end));
    if (!made.ok()) return made;
  }
  const std::string path = root + "/" + names.log_path;
  auto log = fs.OpenExclusive(path, platform::OpenMode::kAppend, 0);
  if (!log) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
  return log;
}

}  // namespace

namespace {

// `ms` in UTC in strftime's `form`.
std::string UtcText(int64_t ms, const char* form) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  // Room for 15 characters and the final null; strftime leaves the text undefined when a form
  // needs more.
  char text[16];
  std::strftime(text, sizeof text, form, &utc);
  return text;
}

}  // namespace

std::string RunLogDay(int64_t ms) { return UtcText(ms, "%Y%m%d"); }

RunLogNames NameRunLog(const std::string& dir, int64_t started_ms, int port, int station_pid,
                       int sequence) {
  RunLogNames names;
  names.folder = std::string(kRunLogFolder) + "/" + RunLogDay(started_ms);
  const std::string name = UtcText(started_ms, "%H%M%S") + "_port" + std::to_string(port) + "_" +
                           std::to_string(station_pid) + "-" + std::to_string(sequence);
  names.log_path = names.folder + "/" + name + ".txt";
  names.result_path = dir + "/" + names.folder + "/" + name + ".result.json";
  return names;
}

RunLog OpenRunLog(FileSystem& fs, const std::string& dir, const std::string& elsewhere,
                  RunLogNames* names) {
  auto in_dir = OpenIn(fs, dir, *names);
  if (in_dir.ok()) return {std::move(in_dir).value(), Status::Ok()};
  const std::string why = in_dir.status().message();
  // Changed on a copy, so that the caller's names stay as they were when the second folder fails
  // too.
  RunLogNames moved = *names;
  // Swaps the leading dir for elsewhere, so the names must have been made with this same dir.
  moved.result_path = elsewhere + names->result_path.substr(dir.size());
  const Status made = fs.MakeDirectory(elsewhere);
  auto there = made.ok() ? OpenIn(fs, elsewhere, moved)
                         : StatusOr<std::unique_ptr<platform::ExclusiveFile>>(made);
  if (!there.ok()) {
    return {nullptr, Status::Error("the run's log is not kept: " + why + "; nor in " + elsewhere +
                                   ": " + there.status().message())};
  }
  // Only after the opening, since OpenIn puts the root before log_path itself.
  moved.log_path = elsewhere + "/" + moved.log_path;
  *names = std::move(moved);
  return {std::move(there).value(),
          Status::Error("the run's log and result are kept in " + elsewhere + " instead: " + why +
                        " (hollowstave doctor says how to mend it)")};
}

}  // namespace station
