/*
 * Runs a station's side of a rollout as one loop on one thread, which after Start alone uses the
 * connection, beat_, said_ and refused_digest_. Loop connects, runs Sync and Beat when each is
 * due, then sleeps in Wait until the nearer deadline, a notification or the destructor's signal.
 * Sync compares the published set with the one recorded on disk, stages what is missing, changes
 * the slots and then writes the record; its Outcome tells Loop when to look again. The load comes
 * in, and swap_waiting_ goes out, through atomics.
 */
#include "station/line/line_sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "station/packages/packages.h"

namespace station {
namespace {

using Steady = std::chrono::steady_clock;

// With the default timing a waiting change is tried again after 250, 500 and then every 1000 ms,
// instead of growing to most_retry.
constexpr std::chrono::milliseconds kMostBusyRetry{1000};

// Must stay readable by ReadInstalledSet, which splits on whitespace: {1: "aa", 2: "bb"} becomes
// "1 aa\n2 bb\n".
std::string InstalledText(const StationSet& set) {
  std::string text;
  for (const auto& [slot, package] : set) text += std::to_string(slot) + " " + package + "\n";
  return text;
}

}  // namespace

// A file that is missing or cannot be read counts as nothing installed, so Sync then stages every
// package of the target. Parsing ends at the first line that does not fit, keeping the slots
// before it; a slot named twice keeps its last package.
StationSet ReadInstalledSet(FileSystem& fs, const std::string& dir) {
  StationSet set;
  const StatusOr<std::string> text = fs.ReadFile(dir + "/" + kLineInstalledFile);
  if (!text.ok()) return set;
  std::istringstream lines(*text);
  int slot;
  std::string package;
  while (lines >> slot >> package) set[slot] = package;
  return set;
}

LineSync::LineSync(FileSystem& fs, std::string dir, std::string uri, Heartbeat identity,
                   bool install, Observer observer, LineSyncTiming timing)
    : fs_(fs),
      dir_(std::move(dir)),
      uri_(std::move(uri)),
      beat_(std::move(identity)),
      install_(install),
      observer_(std::move(observer)),
      timing_(timing) {
  // Stays in each heartbeat, because without install_ Sync does not run and nothing overwrites it.
  if (!install_) beat_.rollout = "line_sync=0: packages are added at the station";
}

LineSync::~LineSync() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // The descriptor is closed after the join, since the thread may be waiting on it until then.
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Call at most once: assigning a new thread over a running one terminates the process. The eventfd
// comes first because Loop waits on it from its first pause.
Status LineSync::Start() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return Status::Error("line sync: cannot make its eventfd");
  thread_ = std::thread([this] { Loop(); });
  return Status::Ok();
}

// Two separate atomics, not one snapshot: a heartbeat may pair a new busy count with the previous
// pending count.
void LineSync::SetLoad(int busy_ports, int64_t pending_records) {
  busy_ports_ = busy_ports;
  pending_records_ = pending_records;
}

// Passes on changes only. said_ starts empty, so the first Say("") of a healthy start is silent,
// and a problem that repeats at each retry is told once.
void LineSync::Say(const std::string& problem) {
  if (!install_ || problem == said_) return;
  said_ = problem;
  if (observer_) observer_(problem);
}

bool LineSync::Wait(Steady::time_point deadline, bool* notified) {
  for (;;) {
    switch (AwaitNotification(db_.get(), stop_fd_, deadline)) {
      case Heard::kStopped:
        return false;
      case Heard::kLost:
        db_.reset();  // the connection is gone: the loop connects again
        return true;
      case Heard::kNothing:
        return true;
      case Heard::kNotified:
        // Without `notified` the caller wants its whole pause: the wait resumes towards the same
        // deadline.
        if (!notified) continue;
        *notified = true;
        return true;
    }
  }
}

void LineSync::Loop() {
  auto pause = timing_.first_retry;
  auto retry = timing_.first_retry;
  auto next_sync = Steady::now(), next_beat = Steady::now();
  // The database away, or connected and unusable (a row no publish writes,
  // a right it lacks): said, then a pause that grows, never a tight loop.
  // False when stopping.
  const auto rest = [&](const std::string& problem) {
    Say("line: " + problem);
    db_.reset();
    if (!Wait(Steady::now() + pause, nullptr)) return false;
    pause = std::min(pause * 2, timing_.most_retry);
    return true;
  };
  for (;;) {
    if (!db_) {
      auto connected = LineConnection::Connect(uri_);
      if (connected.ok() &&
          (!install_ || (*connected)->Exec(std::string("LISTEN ") + kLineChannel).Ok())) {
        db_ = std::move(*connected);
        // LISTEN came before this immediate look, so a publish is either seen by the look or
        // notified after it; the other order would leave a gap.
        next_sync = next_beat = Steady::now();  // catch up with what was missed
        // A deadline that is never reached: the waits then follow next_beat alone.
        if (!install_) next_sync = Steady::time_point::max();
      } else {
        const Status why = connected.ok() ? (*connected)->Error("cannot listen") : connected.status();
        if (!rest(why.message())) return;
        continue;
      }
    }
    if (Steady::now() >= next_sync) {
      std::string problem;
      const Outcome outcome = Sync(&problem);
      // Starts are held only while the change waits for running workers.
      if (outcome != Outcome::kBusy) swap_waiting_ = false;
      switch (outcome) {
        case Outcome::kInstalled:
          // The beat below runs in this same pass, so the line sees the new digest without waiting
          // out the heartbeat interval.
          next_beat = Steady::now();
          [[fallthrough]];
        case Outcome::kNothing:
          Say("");
          retry = timing_.first_retry;
          next_sync = Steady::now() + timing_.poll;
          break;
        case Outcome::kBusy:
          // True for the first busy try only, as retry doubles below and returns to first_retry
          // once a sync installs or finds nothing to do.
          if (retry == timing_.first_retry) next_beat = Steady::now();  // says it waits
          next_sync = Steady::now() + retry;
          // Starts are held meanwhile: the workers' end is looked for often.
          retry = std::min({retry * 2, timing_.most_retry, kMostBusyRetry});
          break;
        case Outcome::kRefused:
          // Compared before Say, which overwrites said_.
          if (problem != said_) next_beat = Steady::now();  // the line hears it too
          Say(problem);
          next_sync = Steady::now() + timing_.poll;
          break;
        case Outcome::kDatabase:
          if (!rest(problem)) return;
          continue;
      }
      // Reached when the sync got its answers from the database. A connection alone does not reset
      // the pause, or one that connects and then fails would be retried at the shortest interval.
      pause = timing_.first_retry;
    }
    if (Steady::now() >= next_beat) {
      if (Status beat = Beat(); !beat.ok()) {
        if (!rest(beat.message())) return;
        continue;
      }
      next_beat = Steady::now() + timing_.heartbeat;
    }
    bool notified = false;
    if (!Wait(std::min(next_sync, next_beat), &notified)) return;
    if (notified) next_sync = Steady::now();
  }
}

Status LineSync::Beat() {
  beat_.busy_ports = busy_ports_;
  beat_.pending_records = pending_records_;
  // Read from disk at each beat, so the line hears what was recorded as installed, not what Sync
  // was aiming for.
  beat_.set_digest = SetDigest(ReadInstalledSet(fs_, dir_));
  return SendHeartbeat(*db_, beat_);
}

LineSync::Outcome LineSync::Sync(std::string* problem) {
  const StatusOr<std::vector<SetEntry>> entries = ReadPackageSet(*db_);
  if (!entries.ok()) {
    *problem = entries.status().message();
    return Outcome::kDatabase;
  }
  const StationSet target = SetFor(*entries, beat_.station);
  const std::string digest = SetDigest(target);
  const StationSet installed = ReadInstalledSet(fs_, dir_);
  if (SetDigest(installed) == digest) {
    // Back on the installed set, the refusal is forgotten: if set B was refused, A published again
    // and then B once more, B gets a new try.
    refused_digest_.reset();
    swap_waiting_ = false;
    return Outcome::kNothing;
  }
  // Returning said_ makes the problem equal to the last one told, so Loop neither repeats it nor
  // hurries a heartbeat.
  if (refused_digest_ && digest == *refused_digest_) {
    *problem = said_;
    return Outcome::kRefused;
  }
  const std::string staging = dir_ + "/" + kLineStagingFolder;
  if (fs_.KindOf(staging, Links::kNoFollow) != PathKind::kDirectory) {
    if (Status made = fs_.MakeDirectory(staging); !made.ok()) {
      *problem = made.message();
      return Outcome::kRefused;
    }
  }
  // Downloads of a set that changed while it waited are of no more use.
  if (const auto names = fs_.ListDirectory(staging); names.ok()) {
    for (const std::string& name : *names) {
      // Names must match in full, so a leftover "aa.zip.part" goes even when package "aa" is
      // wanted.
      const bool wanted = std::any_of(target.begin(), target.end(),
                                      [&](const auto& slot) { return name == slot.second + ".zip"; });
      if (wanted) continue;
      if (Status removed = fs_.RemoveAll(staging + "/" + name); !removed) {
        fs_.OutputDebugString(removed.message());
      }
    }
  }
  std::vector<SlotChange> changes;
  std::vector<std::string> downloaded;
  // Covers packages reused from an earlier try as well as those fetched now, since both are listed
  // in `downloaded`.
  const auto clear = [&] {
    for (const std::string& path : downloaded) {
      if (Status removed = fs_.RemoveAll(path); !removed) fs_.OutputDebugString(removed.message());
    }
  };
  for (const auto& [slot, package] : target) {
    auto it = installed.find(slot);
    if (it != installed.end() && it->second == package) continue;
    const std::string path = staging + "/" + package + ".zip";
    // A file under its final name is complete: it gets that name by a rename after DownloadPackage
    // has checked size and digest. This lets a busy retry skip the download.
    if (fs_.KindOf(path, Links::kNoFollow) != PathKind::kFile) {
      const std::string part = path + ".part";
      if (Status old = fs_.RemoveAll(part); !old) fs_.OutputDebugString(old.message());
      Status got = DownloadPackage(fs_, *db_, package, part);
      if (got.ok()) got = fs_.Rename(part, path);
      if (!got.ok()) {
        clear();
        *problem = got.message();
        return Outcome::kDatabase;
      }
    }
    downloaded.push_back(path);
    changes.push_back({slot, path});
  }
  // Slots the line filled earlier and no longer names are emptied. With {1: a, 2: b} installed and
  // {1: a, 3: c} published, slot 3 gets c, slot 2 gets nullopt and slot 1 is left alone. A slot in
  // neither set is not touched.
  for (const auto& [slot, package] : installed) {
    if (!target.count(slot)) changes.push_back({slot, std::nullopt});
  }
  const StatusOr<std::vector<AddResult>> changed = ChangePackages(fs_, dir_, changes);
  if (!changed.ok() && changed.status().message().starts_with(kWorkerRunning)) {
    swap_waiting_ = true;  // the downloads stay for the next try
    beat_.rollout = "set " + ShortDigest(digest) + " waits for the running workers to end";
    return Outcome::kBusy;
  }
  swap_waiting_ = false;
  clear();
  if (!changed.ok()) {
    // Remembered by digest, so the same set is not downloaded and refused again at each poll.
    refused_digest_ = digest;
    *problem = "the line's package set " + ShortDigest(digest) +
               " is refused, the station keeps set " + ShortDigest(SetDigest(installed)) + ": " +
               changed.status().message();
    beat_.rollout = *problem;
    if (Status told = ReportRollout(*db_, beat_.station, beat_.host, digest, false, *problem);
        !told.ok()) {
      fs_.OutputDebugString(told.message());
    }
    return Outcome::kRefused;
  }
  // Recorded after the slots changed: should this write fail, the next look
  // installs the same set again.
  if (Status kept =
          fs_.WriteFileWhole(dir_ + "/" + kLineInstalledFile, InstalledText(target), 0644);
      !kept.ok()) {
    *problem = kept.message();
    // refused_digest_ is not set to this digest, so despite the outcome the next poll tries again,
    // downloading anew because the staged files are already cleared.
    return Outcome::kRefused;
  }
  beat_.rollout = "installed set " + ShortDigest(digest);
  // A report that fails is only logged; the slots have changed, and the next heartbeat carries the
  // same text.
  if (Status told = ReportRollout(*db_, beat_.station, beat_.host, digest, true, beat_.rollout);
      !told.ok()) {
    fs_.OutputDebugString(told.message());
  }
  return Outcome::kInstalled;
}

}  // namespace station
