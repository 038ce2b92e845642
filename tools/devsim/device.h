// The simulated terminal's fastboot behaviour: getvar, download, flash,
// reboot and reboot-bootloader, the transcript, and the faults it plays.
// One Device serves the host connections one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/device_config.h"
#include "tools/devsim/link_model.h"
#include "tools/devsim/partition_store.h"
#include "tools/devsim/transcript.h"
#include "tools/devsim/wire.h"

namespace devsim {

struct DeviceStats {
  uint64_t connections = 0;
  uint64_t commands = 0;
  uint64_t bytes_received = 0;  // download data, all downloads
  uint64_t reboots = 0;         // "reboot" and "reboot-bootloader"
};

class Device {
 public:
  explicit Device(const DeviceOptions& options);

  // Prepares storage and the transcript. Returns true, or false with a reason.
  bool Init(std::string* error);

  // Serves one host connection until the host leaves, a command ends it
  // (reboot, a disconnecting fault) or `wire`'s stop signal fires.
  void Serve(Wire& wire);

  std::vector<std::string> TranscriptLines() const { return transcript_.Lines(); }
  DeviceStats Stats() const;

  // How the last served connection ended the device's run, and resets it;
  // read by the serving thread between connections.
  enum class Reboot { kNone, kSystem, kBootloader };
  Reboot TakeReboot() { return std::exchange(last_reboot_, Reboot::kNone); }

 private:
  enum class Next { kContinue, kEnd };

  // The faults that fire for this command, counted when it arrives.
  struct Fired {
    const Fault* reply = nullptr;
    const Fault* final = nullptr;
  };
  Fired CountFaults(const std::string& command, bool is_download);

  Next Handle(Wire& wire, const std::string& command);
  Next HandleDownload(Wire& wire, const std::string& command, uint32_t size,
                      const Fault* reply_fault, const Fault* final_fault);
  // Answers with `status` (or plays `fault` instead) and records the line.
  Next Finish(Wire& wire, const std::string& command, std::string events,
              const std::string& status, const Fault* fault);
  Next Disconnect(Wire& wire, const std::string& command, std::string events);

  const DeviceOptions options_;
  const std::map<std::string, Variable> variables_;
  std::vector<int> fault_counts_;
  PartitionStore store_;
  Transcript transcript_;
  std::vector<uint8_t> data_buffer_;
  LinkModel link_;
  std::atomic<uint64_t> connections_{0}, commands_{0}, bytes_{0}, reboots_{0};
  Reboot last_reboot_ = Reboot::kNone;
  bool bootloader_updated_ = false;  // `version` answers bootloader_version
};

}  // namespace devsim
