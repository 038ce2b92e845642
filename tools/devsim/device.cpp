// Command handling of the simulated terminal. Every command gets one
// transcript line, written before the last thing the device does for it
// (its final status or the disconnect), so a host that saw the answer can
// read the line.
#include "tools/devsim/device.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fastboot/protocol_constants.h"

namespace devsim {
namespace {

using fastboot::kMaxCommandLength;
using fastboot::kStatusData;
using fastboot::kStatusFail;
using fastboot::kStatusInfo;
using fastboot::kStatusOkay;

// Commands are short texts; a packet this long between commands is not one
// and is not read at all.
constexpr uint64_t kMaxCommandPacket = 4096;
// Downloaded data goes to the store in pieces of this size, the last one shorter.
constexpr size_t kDataBuffer = 1 << 20;
constexpr int kHandshakeTimeoutMs = 5000;
constexpr const char* kDownloadPrefix = "download:";
constexpr size_t kDownloadDigits = 8;

// Pads to at least eight digits, so 4096 becomes "00001000"; a value above 32 bits comes out
// longer rather than cut.
std::string Hex8(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return buf;
}

// "download:" and exactly eight hexadecimal digits, as the host writes them.
bool ParseDownload(const std::string& command, uint32_t* size) {
  if (command.rfind(kDownloadPrefix, 0) != 0) return false;
  std::string digits = command.substr(std::char_traits<char>::length(kDownloadPrefix));
  if (digits.size() != kDownloadDigits) return false;
  // Checked digit by digit because strtoul would also take a sign, leading blanks or "0x". Eight
  // digits reach at most ffffffff, so the cast below loses nothing.
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *size = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  return true;
}

std::string Status(const char* code, const std::string& text) {
  return std::string(code) + text.substr(0, kMaxStatusText);
}

// A prefix fault with an empty pattern matches every command.
bool Matches(const Fault& f, const std::string& command) {
  return f.prefix ? command.rfind(f.pattern, 0) == 0 : command == f.pattern;
}

// True for faults that only make sense within a valid download. CountFaults skips them for other
// commands, and Handle leaves them to HandleDownload.
bool NeedsDownload(const Fault& f) {
  return f.stage == FaultStage::kFinal || f.kind == FaultKind::kCut ||
         f.kind == FaultKind::kOversizeData || f.kind == FaultKind::kUndersizeData;
}

// Base 0 takes "16", "0x10" and octal "020" alike. The fallback stands in only for a missing
// value: text that is no number gives 0.
uint64_t ValueOr(const Fault& f, uint64_t fallback) {
  return f.value ? std::strtoull(f.value->c_str(), nullptr, 0) : fallback;
}

void AddEvent(std::string& events, const std::string& event) {
  if (!events.empty()) events += "; ";
  events += event;
}

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kFail: return "fail";
    case FaultKind::kSilence: return "silence";
    case FaultKind::kHangup: return "hangup";
    case FaultKind::kCut: return "cut";
    case FaultKind::kDrop: return "drop";
    case FaultKind::kShortStatus: return "short";
    case FaultKind::kUnknownStatus: return "unknown";
    case FaultKind::kUnexpectedData: return "data";
    case FaultKind::kOversizeData: return "oversize";
    case FaultKind::kUndersizeData: return "undersize";
    case FaultKind::kFlood: return "flood";
  }
  return "?";
}

}  // namespace

// fault_counts_ runs parallel to options.faults, one counter for each fault under the same index.
Device::Device(const DeviceOptions& options)
    : options_(options),
      variables_(EffectiveVariables(options)),
      fault_counts_(options.faults.size(), 0),
      store_(options.partitions_dir, options.discard),
      link_(options.link) {}

// Stops at the first step that fails, so the error is that step's and the later ones are not
// tried.
bool Device::Init(std::string* error) {
  return store_.Init(error) && transcript_.Open(options_.transcript_path, error) &&
         link_.JoinHub(options_.device_dir, error);
}

// Each counter is loaded on its own, so during a connection the four may not belong to the same
// moment.
DeviceStats Device::Stats() const {
  return DeviceStats{connections_.load(), commands_.load(), bytes_.load(), reboots_.load()};
}

// Picks at most one fault for the reply and one for a download's final status. The pointers lead
// into options_.faults, and the counts carry on from one connection to the next.
Device::Fired Device::CountFaults(const std::string& command, bool is_download) {
  Fired fired;
  for (size_t i = 0; i < options_.faults.size(); ++i) {
    const Fault& f = options_.faults[i];
    if (!Matches(f, command) || (NeedsDownload(f) && !is_download)) continue;
    // Counted even if an earlier fault already holds the slot. With two faults on one command, set
    // for occurrences 1 and 2, the first command fires the first and the second command the
    // second. Occurrence 0 fires every time.
    ++fault_counts_[i];
    if (f.occurrence != 0 && fault_counts_[i] != f.occurrence) continue;
    const Fault*& slot = f.stage == FaultStage::kFinal ? fired.final : fired.reply;
    // The fault listed first wins.
    if (!slot) slot = &f;
  }
  return fired;
}

// Serves one connection until the host leaves or a command ends it. A host that goes away between
// commands leaves no transcript line.
void Device::Serve(Wire& wire) {
  ++connections_;
  if (options_.link.Active()) wire.SetLink(&link_);
  if (wire.Handshake(kHandshakeTimeoutMs) != IoResult::kOk) return;
  for (;;) {
    uint64_t length = 0;
    if (wire.ReadHeader(&length) != IoResult::kOk) return;
    if (length > kMaxCommandPacket) {
      Disconnect(wire, "(packet of " + std::to_string(length) + " bytes)", "");
      return;
    }
    std::string command(static_cast<size_t>(length), '\0');
    if (wire.ReadExact(command.data(), command.size()) != IoResult::kOk) return;
    // Counts only commands that arrived whole, including those answered with a failure.
    ++commands_;
    if (Handle(wire, command) == Next::kEnd) return;
  }
}

// The line is added before the close, so a host that sees the link drop can already find it.
Device::Next Device::Disconnect(Wire& wire, const std::string& command, std::string events) {
  AddEvent(events, "disconnected");
  transcript_.Add(command, events);
  wire.Close();
  return Next::kEnd;
}

// Common end of a command: a fault may replace the status or end the connection, otherwise the
// status goes out as given. Callers pass the events gathered so far, and the one transcript line
// is written here.
Device::Next Device::Finish(Wire& wire, const std::string& command, std::string events,
                            const std::string& status, const Fault* fault) {
  std::string packet = status;
  if (fault) {
    AddEvent(events, std::string("fault ") + KindName(fault->kind));
    switch (fault->kind) {
      case FaultKind::kFail:
        packet = Status(kStatusFail, fault->value.value_or("simulated failure"));
        break;
      case FaultKind::kSilence:
        AddEvent(events, "silent");
        // Written before the wait, so the line can be read while the host still hangs.
        transcript_.Add(command, events);
        wire.WaitForClose(-1);
        return Next::kEnd;
      case FaultKind::kHangup: {
        IoResult r = wire.WaitForClose(static_cast<int>(ValueOr(*fault, 0)));
        // The line has to wait for the outcome here: either the host gave up first, or the time
        // ran out and the device drops the link itself.
        if (r != IoResult::kTimeout) {
          AddEvent(events, "host closed");
          transcript_.Add(command, events);
          return Next::kEnd;
        }
        return Disconnect(wire, command, events);
      }
      case FaultKind::kDrop:
        return Disconnect(wire, command, events);
      case FaultKind::kFlood: {
        // A terminal stuck in a loop that prints: INFO until the host goes.
        const std::string info = Status(kStatusInfo, fault->value.value_or("flooding"));
        // The line can only be written after the loop, as the number of packets is known once a
        // send fails.
        uint64_t sent = 0;
        while (wire.SendPacket(info) == IoResult::kOk) ++sent;
        AddEvent(events, Transcript::Escape(info) + " x" + std::to_string(sent));
        AddEvent(events, "host gone");
        transcript_.Add(command, events);
        return Next::kEnd;
      }
      case FaultKind::kShortStatus:
        // Sent as it stands, without a status code in front or a cut to the status length.
        packet = fault->value.value_or("OK");
        break;
      case FaultKind::kUnknownStatus:
        packet = fault->value.value_or("NOPE");
        break;
      case FaultKind::kUnexpectedData:
        packet = kStatusData + Hex8(ValueOr(*fault, 0x1000));
        break;
      case FaultKind::kCut:
      case FaultKind::kOversizeData:
      case FaultKind::kUndersizeData:
        break;  // played by the download itself
    }
  }
  AddEvent(events, Transcript::Escape(packet));
  transcript_.Add(command, events);
  // A failed send ends the connection; the line above then records a status the host may not have
  // received.
  return wire.SendPacket(packet) == IoResult::kOk ? Next::kContinue : Next::kEnd;
}

// Faults are looked up before any check of the command, so they can also hit commands the device
// would refuse.
Device::Next Device::Handle(Wire& wire, const std::string& command) {
  uint32_t size = 0;
  bool is_download = ParseDownload(command, &size);
  Fired fired = CountFaults(command, is_download);
  const Fault* reply = fired.reply;
  bool download_fault = reply && NeedsDownload(*reply);

  // The empty status is never sent: each kind that gets here sets its own packet or ends the
  // connection.
  if (reply && !download_fault) return Finish(wire, command, "", "", reply);
  // A command over this limit but within kMaxCommandPacket is read and refused, and the connection
  // goes on.
  if (command.size() > kMaxCommandLength) {
    return Finish(wire, command, "", Status(kStatusFail, "command too long"), nullptr);
  }
  if (command.rfind("getvar:", 0) == 0) {
    auto it = variables_.find(command.substr(7));
    if (it == variables_.end()) {
      return Finish(wire, command, "", Status(kStatusFail, "unknown variable"), nullptr);
    }
    std::string events;
    // Each INFO text is a packet of its own ahead of the final status. If the host leaves midway,
    // the line is written here, since Finish is not reached.
    for (const std::string& info : it->second.info) {
      std::string packet = Status(kStatusInfo, info);
      AddEvent(events, Transcript::Escape(packet));
      if (wire.SendPacket(packet) != IoResult::kOk) {
        AddEvent(events, "host gone");
        transcript_.Add(command, events);
        return Next::kEnd;
      }
    }
    const char* code = it->second.fail ? kStatusFail : kStatusOkay;
    // Only the text changes after the update; the INFO lines and the pass or fail code stay the
    // variable's own.
    const bool updated = it->first == "version" && bootloader_updated_;
    const std::string& text = updated ? options_.bootloader_version : it->second.text;
    return Finish(wire, command, events, Status(code, text), nullptr);
  }
  // Tested by prefix again so that a malformed size such as "download:123" is called an invalid
  // size, not an unknown command.
  if (command.rfind(kDownloadPrefix, 0) == 0) {
    if (!is_download || size == 0) {
      return Finish(wire, command, "", Status(kStatusFail, "invalid download size"), nullptr);
    }
    if (size > options_.download_limit) {
      return Finish(wire, command, "", Status(kStatusFail, "download size too large"), nullptr);
    }
    return HandleDownload(wire, command, size, reply, fired.final);
  }
  if (command.rfind("flash:", 0) == 0) {
    std::string what, error;
    // Taken before the write, so the link model learns when the flash began.
    const auto started = LinkModel::Clock::now();
    if (!store_.Flash(command.substr(6), &what, &error)) {
      return Finish(wire, command, "", Status(kStatusFail, error), nullptr);
    }
    link_.FlashWritten(started, store_.FlashedBytes());
    return Finish(wire, command, what, kStatusOkay, nullptr);
  }
  if (command == "reboot" || command == "reboot-bootloader") {
    // The device restarts: the host sees its answer, then the link drops.
    ++reboots_;
    last_reboot_ = command == "reboot" ? Reboot::kSystem : Reboot::kBootloader;
    // The new version shows only after "reboot-bootloader", and only if one was configured. The
    // flag outlives the connection, so the host finds it on reconnecting.
    if (command != "reboot" && !options_.bootloader_version.empty()) bootloader_updated_ = true;
    std::string events = kStatusOkay;
    AddEvent(events, command == "reboot" ? "rebooting" : "rebooting to bootloader");
    AddEvent(events, "disconnected");
    transcript_.Add(command, events);
    // The result does not matter, as the link is closed either way.
    wire.SendPacket(kStatusOkay);
    wire.Close();
    return Next::kEnd;
  }
  return Finish(wire, command, "", Status(kStatusFail, "unknown command"), nullptr);
}

// Announces DATA, receives the bytes into the store and sends the final status. Once BeginDownload
// has succeeded, every way out must pass through AbortDownload or a successful EndDownload.
Device::Next Device::HandleDownload(Wire& wire, const std::string& command, uint32_t size,
                                    const Fault* reply_fault, const Fault* final_fault) {
  std::string events, error;
  if (!store_.BeginDownload(&error)) {
    return Finish(wire, command, "", Status(kStatusFail, error), nullptr);
  }
  uint64_t announced = size;
  // The maximum means no cut.
  uint64_t cut_at = UINT64_MAX;
  if (reply_fault) {
    AddEvent(events, std::string("fault ") + KindName(reply_fault->kind));
    if (reply_fault->kind == FaultKind::kOversizeData) {
      // Widened first, because a size of ffffffff plus 1 would wrap to 0 in 32 bits.
      announced = static_cast<uint64_t>(size) + ValueOr(*reply_fault, 1);
    } else if (reply_fault->kind == FaultKind::kUndersizeData) {
      announced = ValueOr(*reply_fault, size / 2);
      // Keeps the announcement below the request: for 1000 bytes the default is 500, and a
      // configured 2000 becomes 999.
      if (announced >= size) announced = size - 1;
    } else if (reply_fault->kind == FaultKind::kCut) {
      cut_at = ValueOr(*reply_fault, 0);
    }
  }
  std::string data_status = kStatusData + Hex8(announced);
  AddEvent(events, data_status);
  if (wire.SendPacket(data_status) != IoResult::kOk) {
    store_.AbortDownload();
    AddEvent(events, "host gone");
    transcript_.Add(command, events);
    return Next::kEnd;
  }

  // The whole requested size is received, whatever DATA announced.
  if (data_buffer_.empty()) data_buffer_.resize(kDataBuffer);
  uint64_t received = 0;
  size_t filled = 0;
  // With nothing buffered this succeeds without touching the store.
  auto flush = [&] {
    bool ok = filled == 0 || store_.Append(data_buffer_.data(), filled, &error);
    filled = 0;
    return ok;
  };
  // For a wire that failed or was stopped. Bytes of a read that did not complete are not in the
  // count.
  auto lost = [&](const std::string& why) {
    store_.AbortDownload();
    bytes_ += received;
    AddEvent(events, "received " + std::to_string(received));
    AddEvent(events, why);
    transcript_.Add(command, events);
    return Next::kEnd;
  };
  while (received < size) {
    uint64_t length = 0;
    IoResult r = wire.ReadHeader(&length);
    if (r != IoResult::kOk) return lost(r == IoResult::kStopped ? "stopped" : "host closed");
    // Refused before any of the packet is read. With 60 of 100 bytes received, a packet of 50
    // exceeds the 40 left. Comparing with the remainder avoids a sum that a huge length could
    // wrap.
    if (length > size - received) {
      store_.AbortDownload();
      bytes_ += received;
      AddEvent(events, "received " + std::to_string(received));
      AddEvent(events, "overrun by a packet of " + std::to_string(length) + " bytes");
      return Disconnect(wire, command, events);
    }
    uint64_t packet_end = received + length;
    while (received < packet_end) {
      // Bounded by the packet and by the free space in the buffer. A full buffer is flushed at
      // once, so there is always room and n is at least 1.
      size_t n = static_cast<size_t>(
          std::min<uint64_t>(packet_end - received, data_buffer_.size() - filled));
      r = wire.ReadExact(data_buffer_.data() + filled, n);
      if (r != IoResult::kOk) return lost(r == IoResult::kStopped ? "stopped" : "host closed");
      received += n;
      // filled stays 0, so each read overwrites the buffer from its start.
      if (cut_at != UINT64_MAX) continue;  // a cut download keeps nothing
      filled += n;
      if (filled == data_buffer_.size() && !flush()) {
        store_.AbortDownload();
        bytes_ += received;
        AddEvent(events, "received " + std::to_string(received));
        AddEvent(events, Transcript::Escape(error));
        // Drops the link instead of answering, as the host may still be writing data.
        return Disconnect(wire, command, events);
      }
    }
  }
  if (cut_at != UINT64_MAX) {
    // The link drops only once the host has written all it announced. A
    // drop while it still writes would show either in its write or in its
    // status read, whichever the socket buffers decide; this way the host
    // always meets it at the status read.
    store_.AbortDownload();
    // With a cut at 1000 in a download of 4096, the line says 1000 received and 3096 discarded. A
    // cut beyond the size discards nothing.
    const uint64_t kept = std::min<uint64_t>(cut_at, received);
    bytes_ += kept;
    AddEvent(events, "received " + std::to_string(kept));
    if (received > kept) AddEvent(events, "discarded " + std::to_string(received - kept));
    return Disconnect(wire, command, events);
  }
  bytes_ += received;
  AddEvent(events, "received " + std::to_string(received));
  // The last, partly filled buffer must reach the store before the download is ended. A failure
  // here is answered with a status, as the host has sent everything, and the final fault is not
  // played.
  if (!flush() || !store_.EndDownload(&error)) {
    store_.AbortDownload();
    return Finish(wire, command, events, Status(kStatusFail, error), nullptr);
  }
  // A final fault changes only what the host is told: the store has already completed the
  // download.
  return Finish(wire, command, events, kStatusOkay, final_fault);
}

}  // namespace devsim
