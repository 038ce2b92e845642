// The notifications a worker sends to its station, shared by the worker, the
// fastboot client and the station tool. Values are fixed: stations written
// elsewhere depend on them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kWmUser = 1024;

// Message numbers.
inline constexpr uint32_t UM_PORT_STATUS = kWmUser + 114;        // 1138
inline constexpr uint32_t UM_PORT_NO_MATCH = kWmUser + 111;      // 1135
inline constexpr uint32_t UM_PORT_NO_MATCH_END = kWmUser + 130;  // 1154
inline constexpr uint32_t WM_COPYDATA = 74;

// The name of a message number, for logs and test output; the number as
// text for any other message.
inline std::string MessageName(uint32_t message) {
  switch (message) {
    case UM_PORT_STATUS: return "UM_PORT_STATUS";
    case UM_PORT_NO_MATCH: return "UM_PORT_NO_MATCH";
    case UM_PORT_NO_MATCH_END: return "UM_PORT_NO_MATCH_END";
    case WM_COPYDATA: return "WM_COPYDATA";
  }
  return std::to_string(message);
}

// lParam of UM_PORT_NO_MATCH and UM_PORT_NO_MATCH_END.
inline constexpr int64_t REASON_NO_MATCHING_GROUP = 39;

// Status codes (lParam of UM_PORT_STATUS); smaller values are percentages.
inline constexpr int64_t STATUS_FLASH_COMMAND = 1000;
inline constexpr int64_t STATUS_IMAGE_STEP = 1002;
inline constexpr int64_t STATUS_ALL_DONE = 1003;
inline constexpr int64_t STATUS_FLASH_SYSTEM = 1006;
inline constexpr int64_t STATUS_FLASH_USERDATA = 1007;
inline constexpr int64_t STATUS_DOWNLOAD = 1008;
inline constexpr int64_t STATUS_FLASH_DTBO = 1011;
inline constexpr int64_t STATUS_FLASH_VBMETA = 1012;
inline constexpr int64_t STATUS_FLASH_VENDOR = 1013;

// The word that opens every failure text: "Hollowstave|<port>|<error>".
inline constexpr const char* kFailureTextWord = "Hollowstave";

}  // namespace platform
