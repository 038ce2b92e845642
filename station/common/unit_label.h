// A unit's label (its board serial, MAC or order number, typed or scanned
// by a person at the line) and the desk through which labels reach the
// station's loop from the dashboard's threads. A label is data: it is
// stored as given, escaped wherever a person reads it, and never names a
// file or shapes a command.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "station/common/status.h"

namespace station {

inline constexpr size_t kMaxLabelBytes = 128;

// The label as stored: `text` without the blanks around it (a scanner may
// end with one), once it is 1 to kMaxLabelBytes bytes of UTF-8 without
// control characters; the reason otherwise.
StatusOr<std::string> CheckLabel(const std::string& text);

// Hands labels to the running station. The station opens it with what
// takes a label (queueing it to its loop) once it listens, and closes it
// before it ends; the dashboard's threads hand labels in between.
class LabelDesk {
 public:
  using Taker = std::function<void(int port, std::string label)>;
  void Open(Taker taker) {
    std::lock_guard<std::mutex> lock(mu_);
    taker_ = std::move(taker);
  }
  void Close() { Open(nullptr); }
  // False when no station takes labels now (not started yet, or ended).
  bool Hand(int port, std::string label) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!taker_) return false;
    taker_(port, std::move(label));
    return true;
  }

 private:
  std::mutex mu_;
  Taker taker_;
};

}  // namespace station
