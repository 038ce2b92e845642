// How much of a large download the USB link spends waiting for the host:
// the client's DownloadData through the real libusb to the emulated
// terminal, whose link model (40 MB/s, 125 us per transfer) keeps each
// bulk transfer busy for the time a high-speed link would. Idle is every
// gap between one data transfer's end and the host handing over the next.
// Runs under umockdev-wrapper. Host CPU per MiB is the client thread's
// time, which here includes umockdev's emulation of every request (and
// libusb's busy polling of the emulated node): a ceiling, not a figure for
// real hardware.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fastboot/client_state.h"
#include "fastboot/libusb_driver.h"
#include "fastboot/protocol.h"
#include "fastboot/usb_transport.h"
#include "tools/devsim/usb_front.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kDataTransfer = 64;  // longer than any command

double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Arguments: MiB to send, scatter-gather (1) or 16 KiB URBs (0).
void BM_UsbDownloadLinkIdle(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMiB;
  static int address = 20;
  devsim::DeviceOptions device;
  device.serial = "BENCH" + std::to_string(++address);
  device.discard = true;  // the terminal's storage is not what is measured
  devsim::UsbFrontOptions usb;
  usb.address = address;
  usb.scatter_gather = state.range(1) != 0;
  usb.timing = {.bytes_per_second = 40e6, .per_transfer = std::chrono::microseconds(125)};
  devsim::UsbTerminal terminal(device, usb);
  std::string error;
  if (!terminal.Start(devsim::SharedTestbed(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  fastboot::LibusbDriver driver;
  fastboot::State().Reset(nullptr, &driver);
  fastboot::State().console_err = std::fopen("/dev/null", "w");
  fastboot::UsbHandle* handle = fastboot::OpenUsbByName(
      fastboot::State(), fastboot::WidenPath(terminal.InterfacePath()).c_str());
  if (handle == nullptr) {
    state.SkipWithError("the emulated terminal did not open");
    return;
  }
  std::vector<char> data(static_cast<size_t>(bytes), 'd');
  double idle = 0, window = 0, cpu = 0;
  for (auto _ : state) {
    const size_t before = terminal.LinkRecords().size();
    const double cpu_start = ThreadCpuSeconds();
    if (fastboot::DownloadData(fastboot::State(), handle, data.data(),
                               static_cast<uint32_t>(bytes)) != 0) {
      state.SkipWithError("download failed");
      break;
    }
    cpu += ThreadCpuSeconds() - cpu_start;
    std::vector<devsim::LinkRecord> records = terminal.LinkRecords();
    const devsim::LinkRecord* first = nullptr;
    const devsim::LinkRecord* last = nullptr;
    for (size_t i = before; i < records.size(); ++i) {
      const devsim::LinkRecord& r = records[i];
      if (r.bytes <= kDataTransfer) continue;
      if (last != nullptr && r.submitted > last->completed) {
        idle += std::chrono::duration<double>(r.submitted - last->completed).count();
      }
      if (first == nullptr) first = &r;
      last = &r;
    }
    if (first != nullptr) {
      window += std::chrono::duration<double>(last->completed - first->submitted).count();
    }
  }
  const double mib = static_cast<double>(bytes) / kMiB * static_cast<double>(state.iterations());
  state.counters["idle_pct"] = window > 0 ? 100 * idle / window : 0;
  state.counters["host_cpu_ms_per_MiB"] = 1e3 * cpu / mib;
  state.counters["MB_per_s"] = window > 0 ? mib * kMiB / 1e6 / window : 0;
  state.counters["urbs"] = static_cast<double>(terminal.Counters().out_urbs);
  fastboot::CloseUsbHandle(fastboot::State(), handle);
  std::fclose(fastboot::State().console_err);
  fastboot::State().Reset();
}
BENCHMARK(BM_UsbDownloadLinkIdle)
    ->ArgNames({"MiB", "sg"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (devsim::SharedTestbed() == nullptr) {
    std::fprintf(stderr, "run under umockdev-wrapper\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
