// `records` and `yield` over records that terminals chose the texts of: what
// a person reads is escaped, so that no serial starts a line of its own or
// recolours the terminal; CSV fields never become spreadsheet formulas; JSON
// stays exact for programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/testing/scratch_dir.h"
#include "station/cli/commands.h"
#include "station/common/testing/scoped_time_zone.h"
#include "station/records/records.h"
#include "station/records/records_testing.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

// The serials and texts of the runs below, as the terminals sent them.
const std::string kForgedLine = "S1\r\n2026-12-15T10:00:00Z ended port=2 serial=S2 result=done";
// Each hex escape is followed by a character that is not a hex digit, so the literal holds exactly
// ESC, a colour sequence and BEL.
const std::string kRecolour = "S2\x1b[32;1mGREEN\x1b[0m\x07";
// ESC ] 0 ; opens a sequence that sets a terminal's window title and BEL closes it; the last byte
// is DEL, a control above the 0x20 range.
const std::string kTitle = "remote: \x1b]0;pwned\x07 locked\x7f";
// U+009B in UTF-8, the one-character form of ESC [. The literal is split because a hex escape
// takes every hex digit after it, so 31 would otherwise join \x9b.
const std::string kC1 = "S3\xc2\x9b" "31mred";
const std::string kGroupWithLineEnd = "M50*V1\nfake";

// What the command prints to standard output, and its exit code.
std::pair<int, std::string> Captured(int (*command)(const Args&), Args args) {
  ::testing::internal::CaptureStdout();
  const int code = command(args);
  // The capture redirects the file descriptor, so text still in stdio's buffer has to go out
  // before the capture ends.
  std::fflush(stdout);
  return {code, ::testing::internal::GetCapturedStdout()};
}

// Six runs, one done and five failed, whose serials, failure texts and package groups carry
// control bytes or formula openings. The tests rely on the insertion order, since all six start at
// the same moment.
class HostileRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = Records::Open(dir_, RecordsAccess::kWrite);
    ASSERT_OK(writer.status());
    const std::vector<std::pair<std::string, std::string>> runs = {
        {kForgedLine, ""}, {kRecolour, kTitle}, {kC1, "=1+2"}, {"+SUM(A1)", "-2+3"},
        {"@SUM(A1:A2)", "\t=cmd"}, {"T1-2", "plain, \"quoted\""}};
    for (const auto& [serial, failure] : runs) {
      RunRecord r;
      r.serial = serial;
      r.interface_path = "path-" + serial;
      // An empty failure text stands for a run that went well, so only the kForgedLine run is
      // done.
      r.result = failure.empty() ? kResultDone : kResultFailed;
      r.failure_text = failure;
      r.started_ms = 1'797'292'800'000;
      r.ended_ms = r.started_ms + 1000;
      // Every run gets the group with a line end in it, so the packages column could break any row
      // as well as the serial could.
      r.packages = {{1, kGroupWithLineEnd, "V7"}};
      ASSERT_OK((*writer)->Insert(&r));
    }
  }

  std::pair<int, std::string> Run(int (*command)(const Args&), Args args) {
    return Captured(command, std::move(args));
  }

  ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string dir_ = scratch_.path();
};

// Every byte a terminal would obey, but the line ends the command writes.
void ExpectNoControls(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for controls below 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(out[i]);
    // The C1 controls U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f. The mask keeps the top
    // three bits: 0x9b gives 0x80 and is caught, while 0xa0, a no-break space, gives 0xa0 and
    // passes.
    const bool c1 = c == 0xc2 && i + 1 < out.size() && (out[i + 1] & 0xe0) == 0x80;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c1)
        << "byte " << int(c) << " at " << i << " in:\n" << out;
  }
}

TEST_F(HostileRecordsTest, TablesAndYieldShowDeviceTextEscapedOneLinePerRun) {
  // Naming no format must give the same escaping as asking for the table.
  for (const Args& args : {Args{dir_}, Args{dir_, "--format", "table"}}) {
    const auto [code, out] = Run(RecordsCommand, args);
    ASSERT_EQ(0, code);
    ExpectNoControls(out);
    // One unescaped line end in a serial, failure text or group would push this count above seven.
    EXPECT_EQ(7, std::count(out.begin(), out.end(), '\n')) << "a header and six runs:\n" << out;
    EXPECT_NE(std::string::npos,
              out.find("S1\\x0d\\x0a2026-12-15T10:00:00Z ended port=2 serial=S2 result=done"));
    EXPECT_NE(std::string::npos, out.find("S2\\x1b[32;1mGREEN\\x1b[0m\\x07"));
    EXPECT_NE(std::string::npos, out.find("remote: \\x1b]0;pwned\\x07 locked\\x7f"));
    // Both bytes of the C1 control are escaped, each as its own \x pair.
    EXPECT_NE(std::string::npos, out.find("S3\\xc2\\x9b31mred"));
    EXPECT_NE(std::string::npos, out.find("1:M50*V1\\x0afake:V7"));
  }
  // Each grouping lists failure texts, so each is checked for raw control bytes; the trace names
  // the grouping that failed.
  for (const char* by : {"package", "port", "hour"}) {
    SCOPED_TRACE(by);
    const auto [code, out] = Run(YieldCommand, {dir_, "--by", by});
    ASSERT_EQ(0, code);
    ExpectNoControls(out);
    EXPECT_NE(std::string::npos, out.find("failed: remote: \\x1b]0;pwned\\x07 locked\\x7f"));
  }
  // The group text is looked for in the package grouping, where it is part of the row's label.
  const auto [code, out] = Run(YieldCommand, {dir_, "--by", "package"});
  EXPECT_NE(std::string::npos, out.find("1:M50*V1\\x0afake:V7")) << out;
}

TEST_F(HostileRecordsTest, CsvFieldsThatASpreadsheetWouldRunAreWrittenAsText) {
  const auto [code, out] = Run(RecordsCommand, {dir_, "--format", "csv"});
  ASSERT_EQ(0, code);
  // The commas on both sides pin the whole field. A field opening with =, +, -, @ or a tab gains a
  // leading apostrophe; T1-2 has its minus in the middle and stays bare, and the last failure text
  // is only quoted, with its inner quotes doubled.
  for (const char* field : {",'=1+2,", ",'+SUM(A1),", ",'-2+3,", ",'@SUM(A1:A2),", ",'\t=cmd,",
                            ",T1-2,failed,\"plain, \"\"quoted\"\"\","}) {
    EXPECT_NE(std::string::npos, out.find(field)) << field << " in:\n" << out;
  }
  // The rest as it was: CSV is data, quoted where RFC 4180 says.
  EXPECT_NE(std::string::npos, out.find(",\"" + kForgedLine + "\","));
}

TEST_F(HostileRecordsTest, JsonKeepsEveryTextExact) {
  const auto [code, out] = Run(RecordsCommand, {dir_, "--format", "json"});
  ASSERT_EQ(0, code);
  const auto runs = nlohmann::json::parse(out);
  // Has to stop the test on a mismatch: indexing a const JSON array past its end is undefined.
  ASSERT_EQ(6u, runs.size());
  EXPECT_EQ(kForgedLine, runs[0]["serial"]);
  EXPECT_EQ(kRecolour, runs[1]["serial"]);
  EXPECT_EQ(kTitle, runs[1]["failure_text"]);
  EXPECT_EQ(kC1, runs[2]["serial"]);
  EXPECT_EQ("=1+2", runs[2]["failure_text"]);
  EXPECT_EQ(kGroupWithLineEnd, runs[0]["packages"][0]["group"]);
}

// Three runs whose ends are in another order than their starts.
class OrderedRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = Records::Open(dir_, RecordsAccess::kWrite);
    ASSERT_OK(writer.status());
    const int64_t t0 = 1'797'292'800'000;  // 2026-12-15T00:00:00Z
    // Minutes after t0. By start the order is LONG, SHORT, MID; by end it is SHORT (20), MID (40),
    // LONG (50).
    for (const auto& [serial, start_min, end_min] :
         {std::tuple{"LONG", 0, 50}, std::tuple{"SHORT", 10, 20}, std::tuple{"MID", 30, 40}}) {
      RunRecord r;
      r.serial = serial;
      r.interface_path = std::string("path-") + serial;
      r.result = kResultDone;
      r.started_ms = t0 + start_min * 60'000;
      r.ended_ms = t0 + end_min * 60'000;
      ASSERT_OK((*writer)->Insert(&r));
    }
  }

  // The serials in the order the command lists them. Callers pass options only: the directory goes
  // in front and the JSON format at the end.
  std::vector<std::string> Serials(Args args) {
    args.insert(args.begin(), dir_);
    args.insert(args.end(), {"--format", "json"});
    const auto [code, out] = Captured(RecordsCommand, args);
    EXPECT_EQ(0, code);
    std::vector<std::string> serials;
    for (const auto& run : nlohmann::json::parse(out)) serials.push_back(run["serial"]);
    return serials;
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

TEST_F(OrderedRecordsTest, OrderAndLimitKeepTheNewestOfTheChosenOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"LONG", "SHORT", "MID"}), Serials({}));
  EXPECT_EQ((V{"LONG", "SHORT", "MID"}), Serials({"--order", "start"}));
  EXPECT_EQ((V{"SHORT", "MID", "LONG"}), Serials({"--order", "end"}));
  // The limit drops the oldest runs, yet those kept are still listed oldest first: LONG, which
  // started first, goes.
  EXPECT_EQ((V{"SHORT", "MID"}), Serials({"--limit", "2"}));
  // By end LONG is the newest, at minute 50, although it started before the others.
  EXPECT_EQ((V{"LONG"}), Serials({"--order", "end", "--limit", "1"}));
  EXPECT_EQ((V{"LONG", "SHORT", "MID"}), Serials({"--limit", "9"}));
  for (const Args& bad : {Args{dir_, "--limit", "0"}, Args{dir_, "--limit", "-1"},
                          Args{dir_, "--limit", "2x"}, Args{dir_, "--limit"},
                          Args{dir_, "--order", "id"}, Args{dir_, "--order"}}) {
    ::testing::internal::CaptureStderr();
    // The usage error is captured by the lines around this one to keep it out of the test's own
    // output.
    EXPECT_EQ(kExitUsage, Captured(RecordsCommand, bad).first) << bad.back();
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(OrderedRecordsTest, TimesAPersonReadsAreLocalAndSayTheirZone) {
  // POSIX zone offsets count westward, so XST-5:30 is five and a half hours ahead of UTC, and
  // 00:10Z reads 05:40.
  const testing::ScopedTimeZone zone("XST-5:30");
  const auto [code, table] = Captured(RecordsCommand, {dir_});
  ASSERT_EQ(0, code);
  EXPECT_NE(std::string::npos, table.find("started (XST)")) << table;
  EXPECT_NE(std::string::npos, table.find("2026-12-15 05:40:00")) << "SHORT, 00:10Z:\n" << table;
  // Programs get UTC.
  EXPECT_EQ("2026-12-15T00:10:00.000Z", nlohmann::json::parse(
      Captured(RecordsCommand, {dir_, "--format", "json"}).second)[1]["started_at"]);
  // --since a local time: 05:45 there is 00:15Z, after SHORT started.
  EXPECT_EQ((std::vector<std::string>{"MID"}), Serials({"--since", "2026-12-15T05:45"}));
  const auto [by_code, by_hour] = Captured(YieldCommand, {dir_, "--by", "hour"});
  ASSERT_EQ(0, by_code);
  // The hour starts at 05:30 local time, which is 00:00Z: hours are cut on UTC's boundaries and
  // only shown in the local zone.
  EXPECT_NE(std::string::npos, by_hour.find("2026-12-15T05:30+05:30")) << by_hour;
}

// Opening for writing leaves records with no runs in them; the yield then is one plain sentence
// and a success, not an error or an empty table.
TEST(EmptyRecordsTest, YieldOfNoUnitsSaysSo) {
  ScratchDir scratch;
  ASSERT_OK(Records::Open(scratch.path(), RecordsAccess::kWrite).status());
  const auto [code, out] = Captured(YieldCommand, {scratch.path()});
  EXPECT_EQ(0, code);
  EXPECT_EQ("first-pass yield: no units yet\n", out);
}

}  // namespace
}  // namespace station
