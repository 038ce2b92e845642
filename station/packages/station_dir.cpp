// Laying out a station directory, one step per function, each failing with
// the file it could not make.
#include "station/packages/station_dir.h"

#include <cerrno>
#include <cstring>

#include "platform/env.h"
#include "platform/profile.h"
#include "station/common/settings.h"
#include "station/common/station_files.h"
#include "station/packages/packages.h"

namespace station {
namespace {

// A default no profile holds: it tells a missing key from an empty one.
constexpr const char* kUnset = "\x01unset";

// A profile value that reads back as `text`: the reader trims blanks and
// drops one pair of matching quotes, so such a text is quoted.
std::string ProfileValue(const std::string& text) {
  const bool blank_edge =
      text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t';
  const bool quoted = text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
                      text.back() == text.front();
  return blank_edge || quoted ? "\"" + text + "\"" : text;
}

// WriteProfileString with its failure as a Status; the Env's call answers
// only true or false, so the reason is errno's when it set one.
Status WriteProfile(FileSystem& fs, const std::string& path, const char* section, const char* key,
                    const std::string& value) {
  errno = 0;
  if (fs.WriteProfileString(path, section, key, value, 0644)) return Status::Ok();
  return Status::Error("cannot write " + path +
                       (errno != 0 ? ": " + std::string(std::strerror(errno)) : std::string()));
}

Status RefuseAStation(FileSystem& fs, const std::string& dir) {
  for (const char* name : {kStationSettingsFile, kSettingsFile, kWorkerName}) {
    if (fs.KindOf(dir + "/" + name, Links::kNoFollow) != PathKind::kMissing) {
      return Status::Error(dir +
                           " is a station directory already (--force sets it up again, "
                           "keeping its packages and logs)");
    }
  }
  return Status::Ok();
}

Status MakeFolders(FileSystem& fs, const std::string& dir) {
  for (const std::string& d : {dir, dir + "/" + kLogFolder, dir + "/" + kPackageFolder}) {
    if (Status made = fs.MakeDirectory(d); !made) return made;
  }
  return Status::Ok();
}

// para.ini: the caption, the run log on, and an empty model list unless a
// technician filled one already.
Status WriteWorkerSettings(FileSystem& fs, const std::string& para, const std::string& caption) {
  if (Status st = WriteProfile(fs, para, "PARA", "caption", ProfileValue(caption)); !st) return st;
  if (Status st = WriteProfile(fs, para, "PARA", "QVRTLOG", "1"); !st) return st;
  platform::Env& env = fs;
  if (env.GetProfileString(para, "NewArdLogic", "count", kUnset) != kUnset) return Status::Ok();
  return WriteProfile(fs, para, "NewArdLogic", "count", "0");
}

// station.ini: a new one listing every key with its default. An existing
// one stays as it is: a key it lacks takes its default all the same.
Status WriteStationSettings(FileSystem& fs, const std::string& path) {
  if (fs.KindOf(path, Links::kNoFollow) != PathKind::kMissing) return Status::Ok();
  return fs.WriteFileWhole(path, InitialSettingsText(), kSettingsFileMode);
}

// Points DIR/Hollowstave_2 at `worker` in one rename, replacing what stands
// there.
Status LinkWorker(FileSystem& fs, const std::string& dir, const std::string& worker) {
  const std::string link = dir + "/" + kWorkerName;
  const std::string tmp = link + ".new-" + std::to_string(fs.ProcessId());
  Status status = fs.RemoveAll(tmp);
  if (status.ok()) status = fs.MakeSymlink(worker, tmp);
  if (status.ok()) {
    status = fs.Rename(tmp, link);
    // Left over, it is in no one's way: the next init removes it first.
    if (!status.ok() && !fs.RemoveAll(tmp).ok()) fs.OutputDebugString("init: " + tmp + " stays");
  }
  return status.Prefixed("cannot link the worker as " + link + ": ");
}

// Read back the way a worker reads it, so that a station never publishes
// under a caption its workers do not look for.
Status CheckCaptionReadsBack(const std::string& para, const std::string& caption) {
  if (platform::NewPosixEnv()->GetProfileString(para, "PARA", "caption", "") == caption) {
    return Status::Ok();
  }
  return Status::Error("the caption does not read back from " + para + " as given");
}

}  // namespace

Status CheckCaption(const std::string& caption) {
  if (caption.empty() || caption.size() > kMaxCaption) {
    return Status::Error("the caption must hold 1 to " + std::to_string(kMaxCaption) + " bytes");
  }
  for (unsigned char c : caption) {
    if (c < 0x20 || c == 0x7f) return Status::Error("the caption holds a control character");
  }
  return Status::Ok();
}

Status LayOutStationDirectory(FileSystem& fs, const StationLayout& layout) {
  const std::string& dir = layout.dir;
  const std::string para = dir + "/" + kStationSettingsFile;
  Status status = layout.force ? Status::Ok() : RefuseAStation(fs, dir);
  if (status.ok() && fs.KindOf(layout.worker, Links::kFollow) != PathKind::kFile) {
    status = Status::Error("no worker beside this program (" + layout.worker + ")");
  }
  if (status.ok()) status = MakeFolders(fs, dir);
  if (status.ok()) status = WriteWorkerSettings(fs, para, layout.caption);
  if (status.ok()) status = WriteStationSettings(fs, dir + "/" + kSettingsFile);
  if (status.ok()) status = CreatePackageLock(fs, dir);
  if (status.ok()) status = LinkWorker(fs, dir, layout.worker);
  if (status.ok()) status = CheckCaptionReadsBack(para, layout.caption);
  return status;
}

}  // namespace station
