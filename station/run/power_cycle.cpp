/*
 * Decides whether a hung unit may have its hub port's power cut, cuts it, and restores it later.
 * The caller passes in the time and has to keep calling: RunFailed, Left and Arrived track which
 * units went missing, and DueVanished hands those whose wait has passed to Consider, which also
 * takes stuck units directly. Consider notes each port it asks to switch off in off_, which
 * DuePowerOn and PowerOnAll work through. A unit's place and serial stay in cycled_ for the
 * object's lifetime, so a second cut is refused.
 */
#include "station/run/power_cycle.h"

namespace station {
namespace {
constexpr int kPowerOnTries = 5;
// A unit leaving this soon after its run failed left in the middle of it.
constexpr auto kLeftWithFailure = std::chrono::seconds(5);
}  // namespace

const char* CycleCauseName(CycleCause cause) {
  return cause == CycleCause::kStuck ? "stuck" : "vanished";
}

CycleOutcome PowerCycler::Consider(const CycleRequest& request, Clock::time_point now) {
  CycleOutcome out;
  out.request = request;
  if (!enabled_) return out;
  out.asked = true;
  const std::optional<HubPort> where = HubPortOf(request.physical_id);
  if (!where) {
    out.reason = "a simulated terminal is never power-cycled: it has no hub port";
    return out;
  }
  out.where = HubPortText(*where);
  if (Cycled(request.physical_id, request.serial)) {
    out.reason = "already power-cycled once; it needs a person";
    return out;
  }
  // The check above is per unit, so a different unit on this port passes it. The port may still be
  // waiting for its power, and a new entry would overwrite the pending one.
  if (off_.count(request.port)) {
    out.reason = "its port's power is off already";
    return out;
  }
  if (power_ == nullptr) {
    out.reason = "no USB here";
    return out;
  }
  const StatusOr<PowerSwitching> switching = power_->Switching(*where);
  if (!switching.ok()) {
    out.reason = switching.status().message();
    return out;
  }
  if (*switching != PowerSwitching::kPerPort) {
    out.reason = std::string("the hub reports ") + PowerSwitchingName(*switching) +
                 " power switching, not per-port: its other ports would go off too";
    return out;
  }
  // Counted before the request: a hub that fails half-way is not asked
  // again for this unit.
  cycled_.insert({request.physical_id, request.serial});
  if (Status off = power_->SetPower(*where, false); !off.ok()) {
    out.reason = off.message();
    // Whatever the hub did, the port is asked for its power back.
    off_[request.port] = {*where, request.serial, now};
    return out;
  }
  off_[request.port] = {*where, request.serial, now + off_time_};
  out.cycled = true;
  return out;
}

void PowerCycler::RunFailed(const CycleRequest& request, bool left, Clock::time_point now) {
  if (!enabled_ || !HubPortOf(request.physical_id)) return;
  (left ? vanished_ : failed_)[request.port] = {request, now};
}

void PowerCycler::Left(int port, Clock::time_point now) {
  auto failed = failed_.find(port);
  if (failed == failed_.end()) return;
  // The wait starts again at the leaving: with a 10 s wait, a unit that fails at 0 s and leaves at
  // 5 s is considered at 15 s. Had it left at 6 s, its failure would just be forgotten.
  if (now - failed->second.second <= kLeftWithFailure) vanished_[port] = {failed->second.first, now};
  failed_.erase(failed);
}

void PowerCycler::Arrived(int port) {
  vanished_.erase(port);
  failed_.erase(port);
}

std::vector<CycleOutcome> PowerCycler::DueVanished(Clock::time_point now) {
  std::vector<CycleOutcome> out;
  for (auto it = vanished_.begin(); it != vanished_.end();) {
    if (now - it->second.second < vanish_wait_) {
      ++it;
      continue;
    }
    // Copied first, because the erase destroys the entry it comes from.
    const CycleRequest request = it->second.first;
    it = vanished_.erase(it);
    out.push_back(Consider(request, now));
  }
  return out;
}

// power_ needs no null check here: entries reach off_ only after Consider has found it set.
PowerBack PowerCycler::PowerOn(int port, Off& off) {
  ++off.tries;
  return {port, off.serial, HubPortText(off.where), power_->SetPower(off.where, true)};
}

std::vector<PowerBack> PowerCycler::DuePowerOn(Clock::time_point now) {
  std::vector<PowerBack> out;
  for (auto it = off_.begin(); it != off_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    PowerBack back = PowerOn(it->first, it->second);
    // PowerOn has already counted this try, so the fifth refusal is reported and its entry
    // dropped.
    if (!back.status.ok() && it->second.tries < kPowerOnTries) {
      it->second.until = now + std::chrono::seconds(1);
      ++it;
      continue;
    }
    out.push_back(std::move(back));
    it = off_.erase(it);
  }
  return out;
}

std::vector<PowerBack> PowerCycler::PowerOnAll() {
  std::vector<PowerBack> out;
  // One try each, reported whether or not the hub accepted it.
  for (auto& [port, off] : off_) out.push_back(PowerOn(port, off));
  off_.clear();
  return out;
}

}  // namespace station
