// The events as JSON, field for field as `run --json` and /api/events carry
// them.
#include "station/status/status_json.h"

#include <gtest/gtest.h>

#include <vector>

#include "station/status/recording_status.h"

namespace station {
namespace {

using nlohmann::json;

// Makes one call per event and compares the recorded objects with the expected ones by position,
// so a new call needs its JSON at the same place in want. Events with optional fields appear both
// with and without them.
TEST(StatusJsonTest, EachEventWithItsFieldsAndOnlyTheOptionalOnesThatAreSet) {
  RecordingStatus r;
  // The last two strings, db and web, are empty, so neither key may appear; the next call sets
  // both.
  r.Ready({"Line 1", "/srv/st", 16, "/run/dev", "/run/st/x", "on", "", ""});
  r.Ready({"Line 1", "/srv/st", 16, "/run/dev", "/run/st/x", "off: no udev",
           "postgresql://u:***@db/line", "http://127.0.0.1:8080/"});
  // The path holds backslashes. The C++ literal and the JSON text in the raw string below each
  // double them, so both come to the same characters.
  r.Arrived({3, "A1", "\\\\?\\usb#vid_18d1&pid_4ee0#A1#{g}", "usb-3-3"});
  r.Started({3, "A1", 4242, "@P,0,1,3", ""});
  r.Started({3, "A1", 4243, "@P,0,1,3", "retry 1 of 2"});
  r.StatusCode({3, 1006});
  r.Progress({3, 40});
  // A cycled port gives no "reason"; the next call, with cycled false, must carry it.
  r.PowerCycle({3, "A1", "stuck", true, "port 3 of bus 3's root hub", ""});
  r.PowerCycle({5, "C3", "vanished", false, "port 2 of hub 3-1", "the hub reports ganged"});
  r.PowerOn({3, "A1", "port 3 of bus 3's root hub"});
  // The run failed although its exit code is 0, which shows that "exit_code" depends on presence,
  // not on value. The crashed run after it has signal 11 and no exit code, and its empty text is
  // left out.
  r.Ended({3, "A1", "failed", 17, 2.5, "remote: locked", 0, std::nullopt});
  r.Ended({3, "A1", "crashed", 18, 1.0, "", std::nullopt, 11});
  // Record 0 must come out as null with "pending" true. The Recorded call below then gives the
  // same port and serial the number 19.
  r.Ended({4, "B2", "done", 0, 3.0, "", 0, std::nullopt});
  r.RecordsPending({1, "1 record pending: records.sqlite: database is locked"});
  r.Recorded({4, "B2", 19});
  // The empty text is still written here, because RecordsPending always sends both fields, unlike
  // Ended.
  r.RecordsPending({0, ""});
  // Without a port the key is missing altogether, not null; the error that follows has port 3.
  r.Warning({std::nullopt, "cannot save"});
  r.Error({3, "cannot start"});
  r.Records({"PostgreSQL connected, 2 runs sent", true, 0, 2});
  r.Mes({"MES unreachable, 1 runs queued locally: HTTP 503", false, 1, 0});
  r.Alert({"stuck", 5, "port 5 is stuck", true});
  r.Alert({"yield", std::nullopt, "first-pass yield 90% ...", false});
  // from_terminal is left at its default, and the expected text says "Ctrl-C". The next call
  // passes false and expects "stop signal", along with the plural wording and the list "2, 5 and
  // 16".
  r.Stopping({1, {3}});
  r.Stopping({3, {2, 5, 16}, false});
  // With no ports the list is written as [] and the text says there is nothing to wait for.
  r.Stopping({0, {}});
  // Given the same event as the first Stopping call, but only the running count is expected: no
  // ports and no text.
  r.EndingWorkers({1, {3}});
  r.Stopped();
  const char* want[] = {
      R"({"event":"ready","caption":"Line 1","dir":"/srv/st","ports":16,"devices":"/run/dev",
          "link":"/run/st/x","usb":"on"})",
      R"({"event":"ready","caption":"Line 1","dir":"/srv/st","ports":16,"devices":"/run/dev",
          "link":"/run/st/x","usb":"off: no udev","db":"postgresql://u:***@db/line",
          "web":"http://127.0.0.1:8080/"})",
      R"({"event":"arrived","port":3,"serial":"A1",
          "path":"\\\\?\\usb#vid_18d1&pid_4ee0#A1#{g}","id":"usb-3-3"})",
      R"({"event":"started","port":3,"serial":"A1","pid":4242,"argument":"@P,0,1,3"})",
      R"({"event":"started","port":3,"serial":"A1","pid":4243,"argument":"@P,0,1,3",
          "retry":"retry 1 of 2"})",
      R"({"event":"status","port":3,"code":1006})",
      R"({"event":"progress","port":3,"percent":40})",
      R"({"event":"power_cycle","port":3,"serial":"A1","cause":"stuck","cycled":true,
          "hub":"port 3 of bus 3's root hub"})",
      R"({"event":"power_cycle","port":5,"serial":"C3","cause":"vanished","cycled":false,
          "hub":"port 2 of hub 3-1","reason":"the hub reports ganged"})",
      R"({"event":"power_on","port":3,"serial":"A1","hub":"port 3 of bus 3's root hub"})",
      R"({"event":"ended","port":3,"serial":"A1","result":"failed","record":17,"seconds":2.5,
          "text":"remote: locked","exit_code":0})",
      R"({"event":"ended","port":3,"serial":"A1","result":"crashed","record":18,"seconds":1.0,
          "signal":11})",
      R"({"event":"ended","port":4,"serial":"B2","result":"done","record":null,"pending":true,
          "seconds":3.0,"exit_code":0})",
      R"({"event":"records_pending","pending":1,
          "text":"1 record pending: records.sqlite: database is locked"})",
      R"({"event":"recorded","port":4,"serial":"B2","record":19})",
      R"({"event":"records_pending","pending":0,"text":""})",
      R"({"event":"warning","reason":"cannot save"})",
      R"({"event":"error","port":3,"reason":"cannot start"})",
      R"({"event":"records","text":"PostgreSQL connected, 2 runs sent","reachable":true,
          "queued":0,"sent":2})",
      R"({"event":"mes","text":"MES unreachable, 1 runs queued locally: HTTP 503",
          "reachable":false,"queued":1,"sent":0})",
      R"({"event":"alert","rule":"stuck","port":5,"state":"raised","text":"port 5 is stuck"})",
      R"({"event":"alert","rule":"yield","state":"cleared","text":"first-pass yield 90% ..."})",
      R"({"event":"stopping","running":1,"ports":[3],
          "text":"waiting for the run on port 3 to end; a second Ctrl-C ends it"})",
      R"({"event":"stopping","running":3,"ports":[2,5,16],
          "text":"waiting for the runs on ports 2, 5 and 16 to end; a second stop signal ends them"})",
      R"({"event":"stopping","running":0,"ports":[],"text":"no run to wait for"})",
      R"({"event":"ending_workers","running":1})",
      R"({"event":"stopped"})",
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same i and
  // would run past the end of a shorter r.events.
  ASSERT_EQ(std::size(want), r.events.size());
  // Parsed values are compared, not text, so key order and the line breaks in the raw strings do
  // not matter, while an extra or missing key fails.
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(json::parse(want[i]), r.events[i]);
}

}  // namespace
}  // namespace station
