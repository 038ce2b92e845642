// Feeds arbitrary bytes to the packet decoder and the JSON printer, as a
// station receives them from any local process of its user.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/station_wire.h"
#include "tools/station/json_line_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto packet = platform::station_wire::DecodePacket(bytes);
  if (packet) {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    station::JsonLinePrinter printer(sink);
    printer.OnMessage(1, platform::WallClock::now(), *packet);
    // What decodes must encode back to the same bytes.
    const std::string again =
        packet->text ? platform::station_wire::EncodeCopyData(packet->wparam, packet->dw_data,
                                                              *packet->text)
                     : platform::station_wire::EncodePost(packet->message, packet->wparam,
                                                          packet->lparam);
    if (packet->text && packet->lparam != 0) return 0;
    if (again != bytes) __builtin_trap();
  }
  platform::station_wire::DecodeAnswer(bytes);
  return 0;
}
