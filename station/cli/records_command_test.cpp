// `records` and `yield` over records that terminals chose the texts of: what
// a person reads is escaped, so that no serial starts a line of its own or
// recolours the terminal; CSV fields never become spreadsheet formulas; JSON
// stays exact for programs.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/testing/scratch_dir.h"
#include "station/cli/commands.h"
#include "station/records/records.h"
#include "station/records/records_testing.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

// The serials and texts of the runs below, as the terminals sent them.
const std::string kForgedLine = "S1\r\n2026-12-15T10:00:00Z ended port=2 serial=S2 result=done";
const std::string kRecolour = "S2\x1b[32;1mGREEN\x1b[0m\x07";
const std::string kTitle = "remote: \x1b]0;pwned\x07 locked\x7f";
const std::string kC1 = "S3\xc2\x9b" "31mred";
const std::string kGroupWithLineEnd = "M50*V1\nfake";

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
      r.result = failure.empty() ? kResultDone : kResultFailed;
      r.failure_text = failure;
      r.started_ms = 1'797'292'800'000;
      r.ended_ms = r.started_ms + 1000;
      r.packages = {{1, kGroupWithLineEnd, "V7"}};
      ASSERT_OK((*writer)->Insert(&r));
    }
  }

  // What the command prints to standard output, and its exit code.
  std::pair<int, std::string> Run(int (*command)(const Args&), Args args) {
    testing::internal::CaptureStdout();
    const int code = command(args);
    std::fflush(stdout);
    return {code, testing::internal::GetCapturedStdout()};
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

// Every byte a terminal would obey, but the line ends the command writes.
void ExpectNoControls(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool c1 = c == 0xc2 && i + 1 < out.size() && (out[i + 1] & 0xe0) == 0x80;
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || c1)
        << "byte " << int(c) << " at " << i << " in:\n" << out;
  }
}

TEST_F(HostileRecordsTest, TablesAndYieldShowDeviceTextEscapedOneLinePerRun) {
  for (const Args& args : {Args{dir_}, Args{dir_, "--format", "table"}}) {
    const auto [code, out] = Run(RecordsCommand, args);
    ASSERT_EQ(0, code);
    ExpectNoControls(out);
    EXPECT_EQ(7, std::count(out.begin(), out.end(), '\n')) << "a header and six runs:\n" << out;
    EXPECT_NE(std::string::npos,
              out.find("S1\\x0d\\x0a2026-12-15T10:00:00Z ended port=2 serial=S2 result=done"));
    EXPECT_NE(std::string::npos, out.find("S2\\x1b[32;1mGREEN\\x1b[0m\\x07"));
    EXPECT_NE(std::string::npos, out.find("remote: \\x1b]0;pwned\\x07 locked\\x7f"));
    EXPECT_NE(std::string::npos, out.find("S3\\xc2\\x9b31mred"));
    EXPECT_NE(std::string::npos, out.find("1:M50*V1\\x0afake:V7"));
  }
  for (const char* by : {"package", "port", "hour"}) {
    SCOPED_TRACE(by);
    const auto [code, out] = Run(YieldCommand, {dir_, "--by", by});
    ASSERT_EQ(0, code);
    ExpectNoControls(out);
    EXPECT_NE(std::string::npos, out.find("failed: remote: \\x1b]0;pwned\\x07 locked\\x7f"));
  }
  const auto [code, out] = Run(YieldCommand, {dir_, "--by", "package"});
  EXPECT_NE(std::string::npos, out.find("1:M50*V1\\x0afake:V7")) << out;
}

TEST_F(HostileRecordsTest, CsvFieldsThatASpreadsheetWouldRunAreWrittenAsText) {
  const auto [code, out] = Run(RecordsCommand, {dir_, "--format", "csv"});
  ASSERT_EQ(0, code);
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
  ASSERT_EQ(6u, runs.size());
  EXPECT_EQ(kForgedLine, runs[0]["serial"]);
  EXPECT_EQ(kRecolour, runs[1]["serial"]);
  EXPECT_EQ(kTitle, runs[1]["failure_text"]);
  EXPECT_EQ(kC1, runs[2]["serial"]);
  EXPECT_EQ("=1+2", runs[2]["failure_text"]);
  EXPECT_EQ(kGroupWithLineEnd, runs[0]["packages"][0]["group"]);
}

}  // namespace
}  // namespace station
