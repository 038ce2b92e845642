// The worker's own notifications to its station: port status, the no-match
// pair and the failure text.
#include <string>
#include <string_view>

#include "platform/station_messages.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Gives the station time to act on the failure text before the worker ends.
constexpr unsigned kFailureTextPauseMs = 500;
constexpr uint64_t kFailureTextDwData = 0;

}  // namespace

void CHollowstave_2Dlg::PostPortStatus(int64_t value) {
  platform::PostMessage(pStationWnd.get(), platform::UM_PORT_STATUS, nPort, value);
}

void CHollowstave_2Dlg::PostNoMatch() {
  platform::PostMessage(pStationWnd.get(), platform::UM_PORT_NO_MATCH, nPort,
                        platform::REASON_NO_MATCHING_GROUP);
  platform::PostMessage(pStationWnd.get(), platform::UM_PORT_NO_MATCH_END, nPort,
                        platform::REASON_NO_MATCHING_GROUP);
}

void CHollowstave_2Dlg::SendFailureText(const std::string& text) {
  // "Hollowstave|<port>|<error>"; the error counts up to its first NUL, and
  // the station gets the bytes without a terminating zero.
  const std::string message = std::string(platform::kFailureTextWord) + "|" +
                              std::to_string(nPort) + "|" + std::string(text.c_str());
  platform::SendCopyData(pStationWnd.get(), env->ProcessId(), kFailureTextDwData,
                         message.data(), static_cast<uint32_t>(message.size()));
  env->Sleep(kFailureTextPauseMs);
}

}  // namespace worker
