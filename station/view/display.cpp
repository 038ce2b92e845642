#include "station/view/display.h"
#include "station/common/clock.h"
#include "station/common/device_text.h"
#include "station/common/start_lines.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace station {
namespace {

constexpr size_t kRecentLines = 6;

std::string ClockText(int64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&s, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

TerminalSize SizeOf(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {};
  return {size.ws_col, size.ws_row};
}

// syslog's: 3 error, 4 warning, 5 notice (a person should look), 6 the rest.
int Priority(const nlohmann::json& event) {
  const std::string name = event.value("event", "");
  if (name == "error") return 3;
  if (name == "warning") return 4;
  if (name == "alert") return event.value("state", "") == "raised" ? 4 : 5;
  if (name == "refused" || name == "stuck" || name == "records_pending" ||
      name == "power_cycle") {
    return 5;
  }
  return 6;
}

}  // namespace

std::string PlainLine(const nlohmann::json& event, int64_t now_ms) {
  std::string line = ClockText(now_ms) + " " + event.value("event", std::string("?"));
  for (const auto& [key, value] : event.items()) {
    if (key == "event" || key == "time") continue;
    line += " " + key + "=" +
            (value.is_string() ? EscapedDeviceText(value.get<std::string>()) : value.dump());
  }
  return line;
}

void Display::StatusCode(const StatusCodeEvent& e) {
  if (mode_ == DisplayMode::kJson) JsonStatus::StatusCode(e);
}

void Display::Progress(const ProgressEvent& e) {
  if (mode_ == DisplayMode::kJson) JsonStatus::Progress(e);
}

void Display::Stopped() {
  if (mode_ == DisplayMode::kTable) DrawTable(WallMs());
  JsonStatus::Stopped();
}

void Display::PortChanged(const PortView& port) {
  if (mode_ != DisplayMode::kTable) return;  // only the table shows ports
  ports_[port.port] = port;
  dirty_ = true;
}

void Display::Ended(const EndedEvent& e) {
  tally_.Count(e);
  JsonStatus::Ended(e);
}

void Display::RecordsPending(const RecordsPendingEvent& e) {
  pending_ = e.text;
  dirty_ = true;
  JsonStatus::RecordsPending(e);
}

void Display::Tick(int64_t now_ms) {
  if (mode_ != DisplayMode::kTable) return;
  bool busy = false;
  for (const auto& [index, port] : ports_) busy = busy || port.started_ms != 0;
  if (dirty_ || busy || !(SizeOf(out_) == drawn_size_)) DrawTable(now_ms);
  dirty_ = false;
}

DisplayMode DisplayModeFor(bool json, int fd, const char* journal_stream) {
  if (json) return DisplayMode::kJson;
  if (::isatty(fd)) return DisplayMode::kTable;
  return IsJournalStream(fd, journal_stream) ? DisplayMode::kJournal : DisplayMode::kPlain;
}

void Display::Emit(nlohmann::json event) {
  const int64_t now = WallMs();
  if (mode_ == DisplayMode::kJson) {
    event["time"] = static_cast<double>(now) / 1000.0;
    // Device texts may hold any byte; replace what is not UTF-8.
    std::fprintf(out_, "%s\n",
                 event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out_);
    return;
  }
  const std::string line = PlainLine(event, now);
  if (mode_ == DisplayMode::kPlain || mode_ == DisplayMode::kJournal) {
    const std::string priority =
        mode_ == DisplayMode::kJournal ? "<" + std::to_string(Priority(event)) + ">" : "";
    std::fprintf(out_, "%s%s\n", priority.c_str(), line.c_str());
    std::fflush(out_);
    return;
  }
  recent_.push_back(line);
  if (recent_.size() > kRecentLines) recent_.pop_front();
  // Shown at once: a refusal, a warning or a stop may come with no port
  // change; the next tick redraws the rows that changed after it.
  DrawTable(now);
  dirty_ = true;
}

void Display::DrawTable(int64_t now_ms) {
  TableState state{{}, tally_, pending_, {recent_.begin(), recent_.end()}};
  for (const auto& [index, port] : ports_) state.ports.push_back(port);
  const TerminalSize size = SizeOf(out_);
  const std::vector<std::string> lines = TableLines(state, now_ms, size, colour_);
  // Back to where the last drawing began, then draw over it; after a
  // resize the terminal has rewrapped the last drawing, so the count of its
  // lines no longer leads there: the screen is cleared instead.
  std::string text;
  if (drawn_lines_ > 0 && !(size == drawn_size_)) {
    text += "\x1b[H\x1b[2J";
  } else if (drawn_lines_ > 0) {
    text += "\r\x1b[" + std::to_string(drawn_lines_) + "A\x1b[J";
  }
  drawn_size_ = size;
  for (const std::string& line : lines) text += line + "\n";
  drawn_lines_ = static_cast<int>(lines.size());
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

}  // namespace station
