// The JSON-line form of everything a station sees.
#include "tools/station/json_line_printer.h"

#include <chrono>
#include <cinttypes>

namespace station {

// Turns station events into one JSON object per line. Each callback joins its fields as text
// without the outer braces, and Line adds the time and the braces, writes the record and flushes
// it. Text from outside has to pass through JsonString, because Line copies the fields as they
// are. Message records carry the arrival time they are given and no "event" field; the other
// records are stamped when they are printed.
std::string JsonString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xE4 is negative; unsigned, it compares correctly and
    // its high half, 14, is a valid index into kHex.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + "\"";
}

void JsonLinePrinter::Line(WallClock::time_point time, const std::string& fields) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // The fraction is padded to six digits: 1700000000000042 microseconds print as
  // 1700000000.000042, where an unpadded 42 would read as .42.
  std::fprintf(out_, "{\"time\":%" PRId64 ".%06" PRId64 ",%s}\n", static_cast<int64_t>(us / 1000000),
               static_cast<int64_t>(us % 1000000), fields.c_str());
  std::fflush(out_);
}

void JsonLinePrinter::OnReady(const std::string& caption, const std::string& socket_path) {
  Line(WallClock::now(), "\"event\":\"ready\",\"caption\":" + JsonString(caption) +
                             ",\"socket\":" + JsonString(socket_path));
}

void JsonLinePrinter::OnConnected(int connection, int pid) {
  Line(WallClock::now(), "\"event\":\"connected\",\"conn\":" + std::to_string(connection) +
                             ",\"pid\":" + std::to_string(pid));
}

void JsonLinePrinter::OnRejected(int pid, unsigned uid) {
  Line(WallClock::now(), "\"event\":\"rejected\",\"pid\":" + std::to_string(pid) +
                             ",\"uid\":" + std::to_string(uid));
}

void JsonLinePrinter::OnMessage(int connection, WallClock::time_point arrival,
                                const platform::station_wire::Packet& packet) {
  std::string fields = "\"conn\":" + std::to_string(connection) +
                       ",\"msg\":" + std::to_string(packet.message) +
                       ",\"wparam\":" + std::to_string(packet.wparam) +
                       ",\"lparam\":" + std::to_string(packet.lparam);
  // An empty text still prints these fields; only a packet without one leaves them out. "cbdata"
  // counts the raw bytes, so it can be smaller than the escaped string that follows.
  if (packet.text) {
    fields += ",\"dwdata\":" + std::to_string(packet.dw_data) +
              ",\"cbdata\":" + std::to_string(packet.text->size()) +
              ",\"text\":" + JsonString(*packet.text);
  }
  Line(arrival, fields);
}

void JsonLinePrinter::OnMalformed(int connection, size_t bytes) {
  Line(WallClock::now(), "\"event\":\"malformed\",\"conn\":" + std::to_string(connection) +
                             ",\"bytes\":" + std::to_string(bytes));
}

void JsonLinePrinter::OnAnswered(int connection, int64_t result) {
  Line(WallClock::now(), "\"event\":\"answered\",\"conn\":" + std::to_string(connection) +
                             ",\"result\":" + std::to_string(result));
}

void JsonLinePrinter::OnDisconnected(int connection) {
  Line(WallClock::now(), "\"event\":\"disconnected\",\"conn\":" + std::to_string(connection));
}

void JsonLinePrinter::OnStopped() { Line(WallClock::now(), "\"event\":\"stopped\""); }

}  // namespace station
