// The fastboot command/response protocol: commands, status packets, data
// phases, whole downloads and the 512-byte staging of sparse streams.
#include "fastboot/protocol.h"

#include <android/sparse/sparse.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "fastboot/client_state.h"
#include "fastboot/protocol_constants.h"
#include "fastboot/usb_transport.h"
#include "platform/station_messages.h"

namespace fastboot {
namespace {

inline constexpr size_t kStatusBufferSize = kMaxStatusPacket + 1;

// The flash commands the station follows, each with its own status code.
struct FollowedFlash {
  const char* command;
  int64_t code;
};
constexpr FollowedFlash kFollowedFlashes[] = {
    {"flash:system", platform::STATUS_FLASH_SYSTEM},
    {"flash:userdata", platform::STATUS_FLASH_USERDATA},
    {"flash:dtbo", platform::STATUS_FLASH_DTBO},
    {"flash:vbmeta", platform::STATUS_FLASH_VBMETA},
    {"flash:vendor", platform::STATUS_FLASH_VENDOR},
};

void SetErrorText(ClientState& state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void SetErrorText(ClientState& state, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(state.FastbootErrorText, kErrorTextSize, format, args);
  va_end(args);
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The four-letter code compared as one 32-bit word, exactly and with case.
bool IsStatus(const char* packet, const char* code) {
  return std::memcmp(packet, code, kStatusCodeSize) == 0;
}

int SendDataWith(ClientState& state, UsbHandle* handle, const void* data, int length,
                 int (*write)(ClientState&, UsbHandle*, const void*, int)) {
  const int result = write(state, handle, data, length);
  if (result < 0) {
    SetErrorText(state, "data transfer failure (%s)", ErrorNumberText(state).c_str());
    CloseUsbHandle(state, handle);
    return -1;
  }
  if (result != length) {
    SetErrorText(state, "data transfer failure (short transfer)");
    CloseUsbHandle(state, handle);
    return -1;
  }
  return length;
}

// One sparse piece on its way to the device, with the station's view of it:
// the percentage of the piece's own stream handed to the sink so far, from
// 0 to 100 for every piece, as a plain image's.
struct SparseStream {
  ClientState& state;
  UsbHandle* handle;
  uint32_t length;     // the piece in sparse form
  uint32_t done = 0;
  int32_t posted = -1;  // the last percentage posted
};

void PostStreamProgress(SparseStream& stream) {
  // The arithmetic of the transport's progress posts; small pieces can
  // count past 100 with it, and the end of the stream is 100 whatever the
  // length.
  const int32_t percentage =
      stream.done >= stream.length
          ? 100
          : std::min<int32_t>(ProgressPercentage(stream.done, stream.length), 100);
  if (percentage > stream.posted) {
    PostProgressStatus(stream.state, percentage);
    stream.posted = percentage;
  }
}

int SparseCallback(void* priv, const void* data, size_t length) {
  auto& stream = *static_cast<SparseStream*>(priv);
  if (data == nullptr) return SparseDataSink(stream.state, stream.handle, data, length);
  // A long data run arrives in one call; handing it over a chunk at a time
  // gives the station a percentage per chunk, as for a plain image.
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t part = std::min<size_t>(length, kMaxChunkSize);
    if (SparseDataSink(stream.state, stream.handle, bytes, part) != 0) return -1;
    stream.done += static_cast<uint32_t>(part);
    PostStreamProgress(stream);
    bytes += part;
    length -= part;
  }
  return 0;
}

// A single driver write takes an int length, so a plain image of 2 GiB or
// more goes out in parts. Each part is a whole number of 1 MiB chunks and
// at least 1 GiB, which keeps the chunks and progress posts of one write,
// and the time-out the whole length gets (the largest) for every part.
inline constexpr uint32_t kLargestDataPart =
    (static_cast<uint32_t>(std::numeric_limits<int>::max()) / kMaxChunkSize) *
    kMaxChunkSize;
inline constexpr uint32_t kSmallestLastPart = 1u << 30;

int GetVarV(ClientState& state, UsbHandle* handle, char* response, const char* format,
            va_list args) {
  char command[kMaxCommandLength];
  const int prefix = std::snprintf(command, sizeof command, "getvar:");
  std::vsnprintf(command + prefix, sizeof command - static_cast<size_t>(prefix), format, args);
  response[kMaxCommandLength] = '\0';
  return SendCommand(state, command, handle, 0, response);
}

}  // namespace

int64_t FollowedFlashCode(const char* command, FlashMatch match) {
  for (const FollowedFlash& followed : kFollowedFlashes) {
    const bool matches = match == FlashMatch::kExact
                             ? std::strcmp(command, followed.command) == 0
                             : StartsWith(command, followed.command);
    if (matches) return followed.code;
  }
  return 0;
}

uint32_t ParseDataSize(const char* text) {
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * 16 + digit;
    if (value > std::numeric_limits<uint32_t>::max()) {
      return std::numeric_limits<uint32_t>::max();
    }
  }
  return static_cast<uint32_t>(value);
}

int SendCommand(ClientState& state, const char* command, UsbHandle* handle,
                uint32_t accepted_data_size, char* response) {
  if (response != nullptr) response[0] = '\0';
  const size_t length = std::strlen(command);
  if (length > kMaxCommandLength) {
    SetErrorText(state, "command too large");
    return -1;
  }

  if (StartsWith(command, "flash")) {
    PostProgressStatus(state, platform::STATUS_FLASH_COMMAND);
  }
  if (const int64_t code = FollowedFlashCode(command, FlashMatch::kPrefix)) {
    PostProgressStatus(state, 0);
    PostProgressStatus(state, code);
  }

  if (UsbBulkWrite(state, handle, command, static_cast<int>(length)) != static_cast<int>(length)) {
    SetErrorText(state, "command write failed (%s)", ErrorNumberText(state).c_str());
    CloseUsbHandle(state, handle);
    return -1;
  }
  return ReadStatus(state, handle, accepted_data_size, response);
}

int ReadStatus(ClientState& state, UsbHandle* handle, uint32_t accepted_data_size, char* response) {
  char packet[kStatusBufferSize];
  for (int info_lines = 0;;) {
    const int received = UsbBulkRead(state, handle, packet);
    if (received < 0) {
      SetErrorText(state, "status read failed (%s)", ErrorNumberText(state).c_str());
      CloseUsbHandle(state, handle);
      return -1;
    }
    packet[received] = '\0';
    if (received < static_cast<int>(kStatusCodeSize)) {
      SetErrorText(state, "status malformed (%d bytes)", received);
      CloseUsbHandle(state, handle);
      return -1;
    }
    const char* text = packet + kStatusCodeSize;
    if (IsStatus(packet, kStatusInfo)) {
      if (++info_lines > kMaxInfoLines) {
        SetErrorText(state, "no final status after %d INFO lines", kMaxInfoLines);
        CloseUsbHandle(state, handle);
        return -1;
      }
      std::fprintf(state.console_err, "(bootloader) %s\n", text);
      continue;
    }
    if (IsStatus(packet, kStatusOkay)) {
      if (response != nullptr) {
        std::snprintf(response, kResponseSize, "%s", text);
      }
      return 0;
    }
    if (IsStatus(packet, kStatusFail)) {
      if (received > static_cast<int>(kStatusCodeSize)) {
        SetErrorText(state, "remote: %s", text);
      } else {
        SetErrorText(state, "remote failure");
      }
      return -1;
    }
    if (IsStatus(packet, kStatusData) && accepted_data_size > 0) {
      const uint32_t size = ParseDataSize(text);
      if (size > accepted_data_size) {
        SetErrorText(state, "data size too large");
        CloseUsbHandle(state, handle);
        return -1;
      }
      // Sizes of 2 GiB and more are still a success, not a negative count.
      return static_cast<int>(
          std::min<uint32_t>(size, std::numeric_limits<int>::max()));
    }
    SetErrorText(state, "unknown status code");
    CloseUsbHandle(state, handle);
    return -1;
  }
}

int SendData(ClientState& state, UsbHandle* handle, const void* data, int length) {
  return SendDataWith(state, handle, data, length, UsbBulkWrite);
}

int SendDataProgress(ClientState& state, UsbHandle* handle, const void* data, int length) {
  return SendDataWith(state, handle, data, length, UsbBulkWriteProgress);
}

int DownloadData(ClientState& state, UsbHandle* handle, const void* data, uint32_t size) {
  if (size == 0) return -1;
  char command[kMaxCommandLength + 1];
  std::snprintf(command, sizeof command, "download:%08x", size);
  if (SendCommand(state, command, handle, size, nullptr) < 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t left = size; left > 0;) {
    uint32_t part = left;
    if (left > kLargestDataPart) {
      part = std::min(kLargestDataPart, left - kSmallestLastPart);
      part -= part % kMaxChunkSize;
    }
    if (SendDataProgress(state, handle, bytes, static_cast<int>(part)) < 0) return -1;
    bytes += part;
    left -= part;
  }
  if (ReadStatus(state, handle, 0, nullptr) < 0) return -1;
  return 0;
}

int DownloadSparse(ClientState& state, UsbHandle* handle, struct sparse_file* piece) {
  UsbStagingBuffer& usb_buf = state.usb_buf;
  // Bytes left from a stream that failed half-way belong to no download;
  // sending them ahead of this piece would corrupt it.
  usb_buf.fill = 0;

  const int64_t length = sparse_file_len(piece, true, false);
  if (length <= 0) return -1;
  char command[kMaxCommandLength + 1];
  std::snprintf(command, sizeof command, "download:%08x",
                static_cast<uint32_t>(length));
  if (SendCommand(state, command, handle, static_cast<uint32_t>(length), nullptr) < 0) {
    return -1;
  }
  SparseStream stream{state, handle, static_cast<uint32_t>(length)};
  if (sparse_file_callback(piece, true, false, SparseCallback, &stream) < 0) {
    usb_buf.fill = 0;
    return -1;
  }

  int status = -1;
  bool sent = true;
  if (usb_buf.fill > 0) {
    const int staged = static_cast<int>(usb_buf.fill);
    sent = SendData(state, handle, usb_buf.data.data(), staged) == staged;
    usb_buf.fill = 0;
  }
  if (sent) status = ReadStatus(state, handle, 0, nullptr);
  PostProgressStatus(state, 100);
  return status < 0 ? -1 : 0;
}

int SparseDataSink(ClientState& state, UsbHandle* handle, const void* data, size_t length) {
  UsbStagingBuffer& usb_buf = state.usb_buf;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr && length > 0) return -1;  // a skip: not in sparse form

  if (usb_buf.fill > 0) {
    const size_t moved = std::min(kUsbBufSize - usb_buf.fill, length);
    std::memcpy(usb_buf.data.data() + usb_buf.fill, bytes, moved);
    usb_buf.fill += moved;
    bytes += moved;
    length -= moved;
  }
  if (usb_buf.fill == kUsbBufSize) {
    if (SendData(state, handle, usb_buf.data.data(), kUsbBufSize) < static_cast<int>(kUsbBufSize)) {
      return -1;
    }
    usb_buf.fill = 0;
  }
  if (length > kUsbBufSize) {
    if (usb_buf.fill > 0) {
      SetErrorText(state, "internal error: usb_buf not empty\n");
      return -1;
    }
    const size_t direct = length - length % kUsbBufSize;
    // A single driver call takes an int length; larger runs go in parts.
    constexpr size_t kLargestWrite =
        (std::numeric_limits<int>::max() / kUsbBufSize) * kUsbBufSize;
    for (size_t done = 0; done < direct;) {
      const int part = static_cast<int>(std::min(direct - done, kLargestWrite));
      if (SendData(state, handle, bytes + done, part) < 0) return -1;
      done += static_cast<size_t>(part);
    }
    bytes += direct;
    length -= direct;
  }
  if (length > 0) {
    if (length > kUsbBufSize) {
      SetErrorText(state, "internal error: too much left for usb_buf\n");
      return -1;
    }
    std::memcpy(usb_buf.data.data(), bytes, length);
    usb_buf.fill = length;
  }
  return 0;
}

int GetVar(ClientState& state, UsbHandle* handle, char* response, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = GetVarV(state, handle, response, format, args);
  va_end(args);
  return result;
}

}  // namespace fastboot
