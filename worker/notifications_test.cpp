// The worker's notifications as a station window receives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/station_messages.h"
#include "worker/worker_state.h"

namespace worker {
namespace {

// Checks the worker's notifications by giving the dialog a station window that writes down each
// message it gets. A test sets the port, calls the sending methods and compares the whole log with
// the expected one, so a missing, extra or reordered message fails too. Process id and sleep come
// from a fake environment: the id is a fixed number that can be compared, and the pause is noted
// without waiting.
struct Received {
  uint32_t message;
  int64_t wparam;
  int64_t lparam;
  std::string text;  // WM_COPYDATA only
  bool operator==(const Received&) const = default;
};

class RecordingWindow : public platform::StationWindow {
 public:
  explicit RecordingWindow(std::vector<Received>* log) : log_(log) {}
  void Post(uint32_t message, int64_t wparam, int64_t lparam) override {
    log_->push_back({message, wparam, lparam, {}});
  }
  // The text is copied by cb_data and not up to a NUL, so a terminating zero sent along would show
  // as one byte too many.
  int64_t SendCopyData(int64_t wparam, uint64_t dw_data, const void* data,
                       uint32_t cb_data) override {
    EXPECT_EQ(0u, dw_data);
    log_->push_back({platform::WM_COPYDATA, wparam, 0,
                     std::string(static_cast<const char*>(data), cb_data)});
    return 1;
  }

 private:
  std::vector<Received>* log_;
};

class FakeEnv : public platform::EnvWrapper {
 public:
  FakeEnv() : EnvWrapper(platform::Env::Default()) {}
  int ProcessId() override { return 4242; }
  void Sleep(unsigned ms) override { sleeps.push_back(ms); }
  std::vector<unsigned> sleeps;
};

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Process().Reset(&env_);
    dlg_.pStationWnd = std::make_unique<RecordingWindow>(&received_);
  }

  // Stands before dlg_, which is built with its address and has to be destroyed first.
  FakeEnv env_;
  CHollowstave_2Dlg dlg_{&env_};
  std::vector<Received> received_;
};

TEST_F(NotificationsTest, PostsCarryPortAndValue) {
  dlg_.nPort = 7;
  dlg_.PostPortStatus(0);
  dlg_.PostPortStatus(platform::STATUS_IMAGE_STEP);
  dlg_.PostNoMatch();
  // Plain numbers instead of the constants' names, so that renumbering a message the station
  // relies on fails here.
  const std::vector<Received> want = {
      {1138, 7, 0, {}},
      {1138, 7, 1002, {}},
      {1135, 7, 39, {}},
      {1154, 7, 39, {}},
  };
  EXPECT_EQ(want, received_);
}

TEST_F(NotificationsTest, FailureTextBytesAndPause) {
  struct Case {
    int port;
    std::string error;
    std::string want;
    // Length without a terminating zero: word, two bars, port digits and error, so port 3 with a
    // 19-character error gives 11 + 2 + 1 + 19 = 33.
    size_t cb_data;
  } cases[] = {
      {3, "data size too large", "Hollowstave|3|data size too large", 33},
      {12, "remote failure", "Hollowstave|12|remote failure", 29},
      {-1, "", "Hollowstave|-1|", 15},
      {5, std::string("cut\0here", 8), "Hollowstave|5|cut", 17},
      {0, std::string(127, 'e'), "Hollowstave|0|" + std::string(127, 'e'), 141},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    received_.clear();
    env_.sleeps.clear();
    dlg_.nPort = c.port;
    dlg_.SendFailureText(c.error);
    const std::vector<Received> want = {{platform::WM_COPYDATA, 4242, 0, c.want}};
    EXPECT_EQ(want, received_);
    ASSERT_EQ(1u, received_.size());
    EXPECT_EQ(c.cb_data, received_[0].text.size());
    EXPECT_EQ(std::vector<unsigned>{500}, env_.sleeps);
  }
}

TEST_F(NotificationsTest, NoStationReachesNobodyAndStillPauses) {
  // Leaves the dialog a null window: the messages go nowhere, yet the failure pause is still kept.
  dlg_.pStationWnd.reset();
  dlg_.PostPortStatus(1003);
  dlg_.PostNoMatch();
  dlg_.SendFailureText("remote failure");
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(std::vector<unsigned>{500}, env_.sleeps);
}

}  // namespace
}  // namespace worker
