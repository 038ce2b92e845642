#include "station/common/failure_advice.h"

#include <gtest/gtest.h>

namespace station {
namespace {

// The texts the station meets at the end of a run, as "result: text": a
// link that dropped or timed out is passing, anything the terminal or the
// package decided is not.
TEST(FailureAdvice, OnlyALostLinkIsPassing) {
  const struct {
    const char* text;
    const char* entry;  // "" for none
    bool transient;
  } cases[] = {
      {"failed: status read failed (error -7: LIBUSB_ERROR_TIMEOUT)", "cable", true},
      {"failed: status read failed (error -4: LIBUSB_ERROR_NO_DEVICE)", "cable", true},
      {"failed: remote: partition locked", "refused", false},
      // A refusal that happens to quote the link's words is still a refusal.
      {"failed: remote: status read failed", "refused", false},
      {"failed: status malformed (2 bytes)", "firmware", false},
      {"failed: unsafe image name", "package_names", false},
      {"failed: image file changed while flashing", "image_changed", false},
      {"no_match", "no_match", false},
      {"stuck: no progress: 60 s", "stuck", false},
      {"crashed", "crashed", false},
      {"done", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const FailureAdvice* advice = AdviceFor(c.text);
    EXPECT_EQ(std::string(c.entry), advice ? advice->id : "");
    if (advice) {
      EXPECT_FALSE(advice->advice.empty());
    }
    EXPECT_EQ(c.transient, IsTransientFailure(c.text));
  }
}

}  // namespace
}  // namespace station
