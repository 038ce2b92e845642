// A simulated fastboot terminal on loopback: registers a Unix socket in the
// device directory (and optionally listens on 127.0.0.1), serves one host
// connection at a time on a thread of its own, and stops on request.
// In-process tests start one; hs-devsim wraps one in a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/devsim/device.h"
#include "tools/devsim/device_config.h"

namespace devsim {

// The Windows-form interface path that selects the device: the serial
// percent-escaped as fastboot/usb_path.h says, so that any serial stands in
// it whole.
std::string InterfacePath(uint16_t vid, uint16_t pid, const std::string& serial);

class Simulator {
 public:
  explicit Simulator(DeviceOptions options);
  ~Simulator();  // stops and unregisters
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Prepares storage, binds the listeners and starts serving. Returns true,
  // or false with a reason (nothing is left registered then).
  bool Start(std::string* error);

  // Ends the connection being served, stops listening and removes the
  // socket from the device directory. Safe to call more than once.
  void Stop();

  // True once the simulator has stopped on its own (--max-connections).
  bool Finished() const { return finished_.load(); }

  const std::string& SocketPath() const { return socket_path_; }
  uint16_t TcpPort() const { return tcp_port_; }
  std::string InterfacePath() const;

  std::vector<std::string> TranscriptLines() const { return device_->TranscriptLines(); }
  DeviceStats Stats() const { return device_->Stats(); }

 private:
  bool BindUnix(std::string* error);
  bool BindTcp(std::string* error);
  void Run();
  bool PeerAllowed(int fd, bool unix_socket) const;
  void Unregister();
  bool NameHub(const std::string& dir, const std::string& socket_name, const std::string& temp,
               std::string* error);
  // After a connection that restarted the device: leaves the device
  // directory and comes back as the options say. False when the device
  // stays away (or was stopped meanwhile).
  bool Reenumerate(Device::Reboot reboot);

  DeviceOptions options_;
  std::unique_ptr<Device> device_;
  std::string socket_path_;
  uint64_t socket_inode_ = 0;
  std::string hub_path_;  // the file naming its hub beside the socket; empty for none
  int unix_fd_ = -1;
  int tcp_fd_ = -1;
  uint16_t tcp_port_ = 0;
  int stop_fd_ = -1;  // an eventfd that every wait also watches
  std::thread thread_;
  std::atomic<bool> finished_{false};
  bool stopped_ = false;
};

}  // namespace devsim
