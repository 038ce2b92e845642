// Every fault the simulator plays, as the host sees it on the wire and as
// the transcript records it, and the rules that aim a fault at a command.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tools/devsim/simulator.h"
#include "tools/devsim/test_client.h"

namespace devsim {
namespace {

using testing::TempDir;
using testing::TestClient;

constexpr const char* kClosed = "<closed>";
// The tests compare with this constant by pointer to pick a short wait, so a table row has to name
// the constant; a literal spelled the same may sit at another address.
constexpr const char* kNothing = "<nothing>";

// One simulator and one host at a time, over one temporary folder. A test calls Start with its
// faults, sends through client_, reads the answers with Next and then compares the transcript. The
// tables call Start once per row, so a row gets a new simulator while the folder stays.
class FaultTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& faults) {
    DeviceOptions o;
    o.device_dir = dir_ / "devices";
    o.partitions_dir = dir_ / "parts";
    std::string error;
    for (const auto& f : faults) ASSERT_TRUE(ApplyOption(o, "fault", f, &error)) << error;
    // The new simulator is built before the assignment destroys the old one, and both use the same
    // folders, so a looping test stops the old one at the end of each row.
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start(&error)) << error;
    client_ = std::make_unique<TestClient>();
    ASSERT_TRUE(client_->Connect(sim_->SocketPath()));
  }

  // What the host receives next: a packet, kClosed, or kNothing within
  // `wait_ms` with the connection still open.
  std::string Next(int wait_ms = 5000) {
    // An empty packet still counts as a packet: the test is for a value, not for text, so "short"
    // with an empty value gives "" and not kNothing.
    auto p = client_->Read(wait_ms);
    if (p) return *p;
    return client_->ClosedWithin(0) ? kClosed : kNothing;
  }

  // The command's line once the host has left: a download the host
  // abandons after a bad DATA is recorded when the device sees it go.
  std::string LineAfterHostLeft(const std::string& want) {
    client_.reset();
    std::string last;
    // Polls for up to 500 times 10 ms, about 5 seconds. The last line read is kept even when it
    // never matches, so the caller's EXPECT_EQ can print it.
    for (int i = 0; i < 500 && (last = LastLine()) != want; ++i) ::usleep(10000);
    return last;
  }

  std::string LastLine() {
    auto lines = sim_->TranscriptLines();
    return lines.empty() ? "" : lines.back();
  }

  // Declared first and so destroyed last, after the client and the simulator that uses folders
  // under it.
  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(FaultTest, StatusFaultsReplaceTheReply) {
  // An empty value= differs from none: "short" alone sends its default "OK", while "short" with
  // value= sends an empty packet.
  struct Case {
    const char* fault;
    const char* seen;        // by the host
    const char* transcript;  // the command's line
  } cases[] = {
      {"fail getvar:version", "FAILsimulated failure",
       "getvar:version\tfault fail; FAILsimulated failure"},
      {"fail getvar:version value=no such luck", "FAILno such luck",
       "getvar:version\tfault fail; FAILno such luck"},
      {"short getvar:version", "OK", "getvar:version\tfault short; OK"},
      {"short getvar:version value=", "", "getvar:version\tfault short; "},
      {"unknown getvar:version", "NOPE", "getvar:version\tfault unknown; NOPE"},
      {"unknown getvar:version value=WHAT is this", "WHAT is this",
       "getvar:version\tfault unknown; WHAT is this"},
      {"data getvar:version", "DATA00001000", "getvar:version\tfault data; DATA00001000"},
      {"drop getvar:version", kClosed, "getvar:version\tfault drop; disconnected"},
      {"hangup getvar:version value=50", kClosed,
       "getvar:version\tfault hangup; disconnected"},
      {"silence getvar:version", kNothing, "getvar:version\tfault silence; silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({c.fault});
    ASSERT_TRUE(client_->Send("getvar:version"));
    // Silence can only be shown by waiting the whole time, hence 300 ms; a packet or a close ends
    // the wait early.
    EXPECT_EQ(c.seen, Next(c.seen == kNothing ? 300 : 5000));
    EXPECT_EQ(c.transcript, LastLine());
    sim_->Stop();  // also ends a silent connection
  }
}

TEST_F(FaultTest, FloodSendsInfoUntilTheHostGoes) {
  Start({"flood getvar:version value=still here"});
  ASSERT_TRUE(client_->Send("getvar:version"));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ("INFOstill here", Next());
  client_.reset();
  sim_->Stop();  // the line is written once the device sees the host go
  const std::string line = LastLine();
  EXPECT_EQ(0u, line.rfind("getvar:version\tfault flood; INFOstill here x", 0)) << line;
  // The number of x marks varies, so only the head and the 11 characters of the tail are compared.
  // The size check comes first because size() - 11 would wrap on a shorter line and make substr
  // throw.
  EXPECT_TRUE(line.size() > 12 && line.substr(line.size() - 11) == "; host gone") << line;
}

TEST_F(FaultTest, DownloadFaults) {
  // The host sends all 4096 bytes even when "undersize" announces 0x800, and the device is
  // expected to take them all. A cut at 100 leaves 4096 - 100 = 3996 to discard; a cut at 0x2000
  // lies past the end, so all 4096 are received.
  const std::string data(0x1000, 'd');
  struct Case {
    const char* fault;
    const char* data_reply;  // the answer to download:00001000
    bool send_data;
    const char* final_reply;
    // Null leaves the transcript unchecked for that row.
    const char* transcript;
  } cases[] = {
      {"oversize download:*", "DATA00001001", false, kNothing,
       "download:00001000\tfault oversize; DATA00001001; received 0; host closed"},
      {"oversize download:* value=0x10", "DATA00001010", false, kNothing, nullptr},
      {"undersize download:* value=0x800", "DATA00000800", true, "OKAY",
       "download:00001000\tfault undersize; DATA00000800; received 4096; OKAY"},
      {"undersize download:*", "DATA00000800", true, "OKAY", nullptr},
      {"cut download:* value=100", "DATA00001000", true, kClosed,
       "download:00001000\tfault cut; DATA00001000; received 100; discarded 3996; disconnected"},
      {"cut download:* value=0", "DATA00001000", true, kClosed,
       "download:00001000\tfault cut; DATA00001000; received 0; discarded 4096; disconnected"},
      {"cut download:* value=0x2000", "DATA00001000", true, kClosed,
       "download:00001000\tfault cut; DATA00001000; received 4096; disconnected"},
      {"drop download:*", kClosed, false, kClosed, "download:00001000\tfault drop; disconnected"},
      {"drop download:* at=final", "DATA00001000", true, kClosed,
       "download:00001000\tDATA00001000; received 4096; fault drop; disconnected"},
      {"fail download:* at=final value=write error", "DATA00001000", true, "FAILwrite error",
       "download:00001000\tDATA00001000; received 4096; fault fail; FAILwrite error"},
      {"data download:* at=final", "DATA00001000", true, "DATA00001000", nullptr},
      {"short download:* at=final value=OKA", "DATA00001000", true, "OKA", nullptr},
      {"silence download:* at=final", "DATA00001000", true, kNothing, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({c.fault});
    ASSERT_TRUE(client_->Send("download:00001000"));
    EXPECT_EQ(c.data_reply, Next());
    if (c.send_data) client_->Send(data);
    EXPECT_EQ(c.final_reply, Next(c.final_reply == kNothing ? 300 : 5000));
    if (c.transcript) {
      // This destroys the client, so it has to follow both reads. The first "oversize" row needs
      // it: its line ends in "host closed" only after the host leaves.
      EXPECT_EQ(c.transcript, LineAfterHostLeft(c.transcript));
    }
    sim_->Stop();
  }
}

TEST_F(FaultTest, AFaultHitsTheNthMatchingCommandOnly) {
  struct Case {
    const char* fault;
    // Matched to replies by index, so both lists need the same length. With n=2 on getvar:version,
    // the getvar:product in between is not counted: the third command fails and the fourth
    // succeeds again.
    std::vector<const char*> commands;
    std::vector<const char*> replies;
  } cases[] = {
      {"fail getvar:version n=2",
       {"getvar:version", "getvar:product", "getvar:version", "getvar:version"},
       {"OKAY0.4", "OKAYhollowstave-sim", "FAILsimulated failure", "OKAY0.4"}},
      {"fail getvar:* n=2",
       {"getvar:version", "getvar:product", "getvar:version"},
       {"OKAY0.4", "FAILsimulated failure", "OKAY0.4"}},
      {"fail getvar:secure n=*",
       {"getvar:secure", "getvar:version", "getvar:secure"},
       {"FAILsimulated failure", "OKAY0.4", "FAILsimulated failure"}},
      // "getvar:v" is neither the command nor, without '*', its prefix.
      {"fail getvar:v", {"getvar:version"}, {"OKAY0.4"}},
      // Download-only faults neither fire on nor count other commands.
      {"oversize * n=2",
       {"getvar:version", "download:00000001", "getvar:version", "download:00000001"},
       {"OKAY0.4", "DATA00000001 OKAY", "OKAY0.4", "DATA00000002 OKAY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({c.fault});
    for (size_t i = 0; i < c.commands.size(); ++i) {
      SCOPED_TRACE(i);
      std::string seen = client_->Command(c.commands[i]).value_or(kClosed);
      if (seen.rfind("DATA", 0) == 0) {
        // One byte completes the download even after DATA00000002, since the device goes by the
        // size asked for. The final reply is read here, or the next Command would take it as its
        // own.
        client_->Send("x");  // downloads here are one byte
        seen += " " + Next();
      }
      EXPECT_EQ(c.replies[i], seen);
    }
    sim_->Stop();
  }
}

}  // namespace
}  // namespace devsim
