// The simulated terminal as a USB device: a umockdev testbed shows it to
// libusb (sysfs entry, descriptors, a usbfs device node) and answers the
// usbfs requests of its node, while the same Device that serves loopback
// hosts plays the terminal behind it. A bulk OUT transfer is one packet
// for the Device, each packet it sends completes one bulk IN transfer.
//
// The process must run under umockdev's preload (umockdev-wrapper, or
// LD_PRELOAD=libumockdev-preload.so.0), and the terminal must be plugged in
// before the first libusb call of the process: libusb sees devices that
// come later only through hot-plug events, and umockdev decides once
// whether the process is in an emulated environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/devsim/device.h"
#include "tools/devsim/device_config.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GError GError;

namespace devsim {

// How long a bulk transfer keeps the link busy: its bytes at the link rate
// plus a fixed cost per transfer. Zero rate: transfers complete at once.
struct LinkTiming {
  double bytes_per_second = 0;
  std::chrono::microseconds per_transfer{0};
};

struct UsbFrontOptions {
  // Bus position; two terminals of one testbed need different ones.
  int bus = 3;
  int address = 7;
  // The port it hangs from ("bus-port" in sysfs, where the station reads a
  // unit's place); 0: the same number as the address. A terminal plugged
  // again into one port gets a new address, as from the kernel.
  int port = 0;
  // Without scatter-gather libusb splits a bulk transfer into 16 KiB URBs.
  bool scatter_gather = true;
  // A composite device: the fastboot interface is number 1, behind a
  // vendor interface 0, as "&mi_01" paths name it.
  bool composite = false;
  // The device node refuses to be opened by anyone but its owner (root).
  bool owner_only = false;
  // The terminal's first packet waits until the host has given up this
  // many reads of it (time-outs it cancelled): a slow answer whose timing
  // is fixed by the host, not by a clock.
  int answer_after_cancelled_reads = 0;
  // The first this many requests for the serial number stall: a terminal
  // not yet ready to answer when the host first looks at it.
  int failed_serial_reads = 0;
  LinkTiming timing;
};

// One bulk OUT transfer as the link saw it, for the idle-time figures.
struct LinkRecord {
  std::chrono::steady_clock::time_point submitted;  // the host handed it over
  std::chrono::steady_clock::time_point completed;  // the device took it all
  uint32_t bytes = 0;
};

struct UsbCounters {
  uint64_t out_urbs = 0, in_urbs = 0, control_urbs = 0, discarded = 0;
  uint32_t largest_urb = 0;
  uint64_t unhandled_requests = 0;
};

// The process's testbed, made on first use. Null when the process does not
// run under umockdev's preload.
UMockdevTestbed* SharedTestbed();

// usbfs answers every emulated device of a testbed gives alike (the
// terminal here, the hub of hs-usbhub). GET_CAPABILITIES: `caps` into the
// host's word; 0 or an errno.
int AnswerCapabilities(UMockdevIoctlData* arg, uint32_t caps);
// REAPURB: the host's pointer gets its own URB back (status, length and
// buffer are written back into its memory) and the request completes;
// `urb`'s reference is the caller's, released here.
void AnswerReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, UMockdevIoctlData* urb);
// umockdev's refusal as a reason; false.
bool UmockdevFailed(GError* failure, std::string* error);

class UsbTerminal {
 public:
  UsbTerminal(DeviceOptions device, UsbFrontOptions usb);
  ~UsbTerminal();  // unplugs and stops
  UsbTerminal(const UsbTerminal&) = delete;
  UsbTerminal& operator=(const UsbTerminal&) = delete;

  // Prepares the Device, plugs the terminal into `testbed` and starts
  // serving. Returns true, or false with a reason.
  bool Start(UMockdevTestbed* testbed, std::string* error);

  // Pulls the cable: transfers in flight end with "no device", every later
  // request fails, and the device leaves sysfs with a "remove" event.
  void Unplug();

  // Leaves sysfs with its "remove" event while the host's transfers stay
  // pending, until Unplug ends them: a host that has not yet noticed the
  // pull, held at that point without stopping the host's process (a
  // stopped process would hold umockdev's one thread that serves every
  // device node, in the middle of reading the process's memory).
  void Detach();

  // Ends serving (a silent terminal stops waiting) and unplugs.
  void Stop();

  // Whether the terminal left the bus (unplugged, rebooted, or disconnected
  // by a fault).
  bool Gone() const;

  std::string InterfacePath() const;
  std::string DeviceNode() const;  // /dev/bus/usb/BBB/DDD

  std::vector<std::string> TranscriptLines() const { return device_.TranscriptLines(); }
  DeviceStats Stats() const { return device_.Stats(); }
  UsbCounters Counters() const;
  std::vector<LinkRecord> LinkRecords() const;

  class Link;  // the usbfs side, shared with umockdev's thread

 private:
  void Run();

  DeviceOptions options_;
  UsbFrontOptions usb_;
  Device device_;
  std::unique_ptr<Link> link_;
  std::thread thread_;
};

}  // namespace devsim
