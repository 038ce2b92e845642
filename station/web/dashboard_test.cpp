// The dashboard's token: what a user types (its address:
// common/web_address_test.cpp; since: records/records_query_test.cpp); and
// its reads of the records over real HTTP, bounded in number.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/testing/scratch_dir.h"
#include "station/records/records.h"
#include "station/records/records_testing.h"
#include "station/status/status_json.h"
#include "station/web/dashboard.h"

namespace station {
using platform::testing::ScratchDir;
namespace {

TEST(WebToken, OnlyLoopbackGoesWithoutOneAndTheWholeTokenMustMatch) {
  EXPECT_FALSE(WebHostNeedsToken("127.0.0.1"));
  EXPECT_FALSE(WebHostNeedsToken("::1"));
  EXPECT_FALSE(WebHostNeedsToken("localhost"));
  EXPECT_TRUE(WebHostNeedsToken("127.0.0.2"));
  EXPECT_TRUE(WebHostNeedsToken("0.0.0.0"));
  EXPECT_TRUE(WebHostNeedsToken("::"));

  EXPECT_TRUE(TokenMatches("abc123", "abc123"));
  // Near misses of the token: nothing, one character short, one too many, the last one wrong, the
  // other case, the first one wrong. A compare that checked only a prefix or ignored case would
  // let one of them through.
  for (const char* wrong : {"", "abc12", "abc1234", "abc124", "ABC123", "xbc123"}) {
    EXPECT_FALSE(TokenMatches("abc123", wrong)) << wrong;
  }
  // No token configured matches nothing, not even an empty one.
  EXPECT_FALSE(TokenMatches("", ""));
  // The length 4 keeps the NUL inside the string. Compared as C strings the two would be equal, so
  // this holds the compare to the full lengths.
  EXPECT_FALSE(TokenMatches("abc", std::string("abc\0", 4)));
}

// A records file of `count` runs, one an hour from 2026-12-15T00:00Z.
void StoreRuns(const std::string& dir, int count) {
  // ASSERT_OK returns from this helper only, which is why it is void; after a failure here the
  // calling test still runs on, with fewer runs stored than it asked for.
  auto writer = Records::Open(dir, RecordsAccess::kWrite);
  ASSERT_OK(writer.status());
  for (int i = 0; i < count; ++i) {
    RunRecord r;
    r.serial = "T" + std::to_string(i);
    // Even runs succeed and odd ones fail, so of 6 runs T0, T2 and T4 are done while T1, T3 and T5
    // carry a failure text.
    r.result = i % 2 ? kResultFailed : kResultDone;
    r.failure_text = i % 2 ? "remote: partition locked" : "";
    // Milliseconds since the epoch. The LL makes the product 64 bits wide, since a 32-bit int
    // would overflow from i = 597. Run T2 starts at 02:00Z, which the since filter below relies
    // on.
    r.started_ms = 1'797'292'800'000 + i * 3'600'000LL;
    r.ended_ms = r.started_ms + 1000;
    ASSERT_OK((*writer)->Insert(&r));
  }
}

int PortOf(const Dashboard& dashboard) {
  const std::string url = dashboard.url();  // http://127.0.0.1:PORT/
  // The last colon is the one before the port, as the scheme has one as well, and stoi stops at
  // the closing slash.
  return std::stoi(url.substr(url.rfind(':') + 1));
}

TEST(DashboardReads, BeyondThoseRunningAndWaitingTheyAreTurnedAwayAndThePlacesComeBack) {
  ScratchDir scratch;
  StoreRuns(scratch.path(), 6);
  // One read at a time and one waiting: the first holds its place and the
  // second waits, each until the test lets it go on.
  std::promise<void> held_entered, waiter_waits, release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the hook runs on whichever thread serves a read, not on the test's.
  std::atomic<bool> first{true};
  DashboardOptions options;
  options.dir = scratch.path();
  options.max_queries = 1;
  options.waiting_queries = 1;
  // Far longer than the test takes, so the waiting read cannot time out into a 503 of its own and
  // blur what is checked.
  options.query_wait = std::chrono::hours(1);
  options.query_started = [&] {
    // Only the first read to get a place is held. Later ones must return here at once, as setting
    // held_entered a second time would throw.
    if (!first.exchange(false)) return;
    held_entered.set_value();
    released.wait();
  };
  // Sound only while a single read ever waits: a second call would throw from the promise. The
  // reads turned away below therefore must not get this far.
  options.query_waiting = [&] { waiter_waits.set_value(); };
  auto dashboard = Dashboard::Start(std::move(options));
  ASSERT_TRUE(dashboard.ok()) << dashboard.status().message();
  const int port = PortOf(**dashboard);
  auto get = [port](const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    // As long as query_wait, so that the client does not give up on the held or the waiting read
    // before the server answers it.
    client.set_read_timeout(3600, 0);
    return client.Get(path.c_str());
  };

  auto held = std::async(std::launch::async, [&] { return get("/api/yield?since=2026-12-15T00:00Z"); });
  // However the test ends, the held read is let go before it is waited for.
  bool let_go = false;
  auto let_go_once = [&] {
    // A promise can be set once only. The exchange turns the second call, the one made at scope
    // exit after the explicit one, into a no-op.
    if (!std::exchange(let_go, true)) release.set_value();
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{let_go_once};
  // The second read is sent only once the first holds the place; started together, either of them
  // could have become the held one.
  held_entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return get("/api/units?since=2026-12-15T00:00Z"); });
  // Without this wait one of the reads below could take the waiting place itself and hang instead
  // of being refused.
  waiter_waits.get_future().wait();

  // Both endpoints are tried because they draw on the same places: the one running is a yield, the
  // one waiting is a units read.
  for (const char* path : {"/api/units?since=2026-12-15T00:00Z", "/api/yield"}) {
    SCOPED_TRACE(path);
    const auto busy = get(path);
    ASSERT_TRUE(busy);
    EXPECT_EQ(503, busy->status);
    EXPECT_EQ("2", busy->get_header_value("Retry-After"));
  }
  // What reads no records is not bounded by them.
  const auto ports = get("/api/ports");
  ASSERT_TRUE(ports);
  EXPECT_EQ(200, ports->status);

  // Lets the first read finish, which frees its place for the waiting one; both must then answer
  // in full, as though nothing had held them up.
  let_go_once();
  const auto yield = held.get();
  ASSERT_TRUE(yield);
  ASSERT_EQ(200, yield->status) << yield->body;
  EXPECT_EQ(6, nlohmann::json::parse(yield->body)["units"]);
  const auto waited = waiter.get();
  ASSERT_TRUE(waited);
  ASSERT_EQ(200, waited->status) << waited->body;
  EXPECT_EQ(6, nlohmann::json::parse(waited->body)["total"]);

  // The places are free again; since and limit are honoured.
  const auto units = get("/api/units?since=2026-12-15T02:00Z&limit=2");
  ASSERT_TRUE(units);
  ASSERT_EQ(200, units->status) << units->body;
  const auto page = nlohmann::json::parse(units->body);
  // From 02:00Z on there are T2 to T5, so total is 4, counted before the limit. The limit of 2
  // then keeps the newest two, listed oldest first: T4, T5.
  EXPECT_EQ(4, page["total"]);
  ASSERT_EQ(2u, page["units"].size());
  EXPECT_EQ("T4", page["units"][0]["serial"]);
  EXPECT_EQ("T5", page["units"][1]["serial"]);
}

// What /api/log may serve of a record's log path: only plain files below the
// log folders, however the path or the folders around it are made.
TEST(RunLogFile, OnlyPlainFilesBelowTheLogFolders) {
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/station";
  const std::string elsewhere = scratch.path() + "/run-logs";
  for (const std::string& folder : {dir + "/log/runs/20261215", elsewhere + "/log/runs/d"}) {
    std::filesystem::create_directories(folder);
  }
  platform::testing::WriteFile(dir + "/log/runs/20261215/a.txt", "log");
  platform::testing::WriteFile(elsewhere + "/log/runs/d/b.txt", "log");
  // A real file outside the log folders, so that the cases naming it are refused for where it lies
  // and not because it is missing.
  platform::testing::WriteFile(dir + "/station.ini", "web_token=secret");
  ASSERT_EQ(0, ::symlink((dir + "/station.ini").c_str(), (dir + "/log/runs/link.txt").c_str()));
  // A link back up to the station directory: through it station.ini has a path that starts below
  // log/runs and contains no dots.
  ASSERT_EQ(0, ::symlink(dir.c_str(), (dir + "/log/runs/up").c_str()));
  const std::vector<std::string> folders = {dir + "/log/runs", elsewhere};

  struct Case {
    std::string log_path;
    bool served;
  };
  // The path's form is judged as well as its target: a "." or a doubled slash is refused even
  // where it would lead to a.txt. In the last case 25 counts the 23 characters of the good path, a
  // NUL and an x; a C call would stop at the NUL and open a.txt.
  const Case cases[] = {
      {"log/runs/20261215/a.txt", true},
      {elsewhere + "/log/runs/d/b.txt", true},
      {"", false},
      {"station.ini", false},
      {"log/runs/../../station.ini", false},
      {"log/runs/20261215/../../../station.ini", false},
      {"log/runs/./20261215/a.txt", false},
      {"log/runs//20261215/a.txt", false},
      {dir + "/station.ini", false},
      {"log/runs/link.txt", false},        // a link to a file outside
      {"log/runs/up/station.ini", false},  // through a linked folder
      {"log/runs/20261215", false},        // a folder
      {"log/runs/20261215/missing.txt", false},
      {std::string("log/runs/20261215/a.txt\0x", 25), false},
  };
  for (const Case& c : cases) {
    const auto file = RunLogFile(dir, c.log_path, folders);
    EXPECT_EQ(c.served, file.ok()) << c.log_path;
    if (file.ok()) {
      // Both served files hold the same text, so reading it back shows that the returned path can
      // be opened as it stands, from a relative and from an absolute log path.
      EXPECT_EQ("log", platform::testing::ReadFile(*file)) << c.log_path;
    }
  }
}

// Every configured port is shown from the start, in order and empty; a port
// the station already told of keeps what it said.
TEST(DashboardPorts, TheWholeFixtureIsShownBeforeAnyTerminal) {
  ScratchDir scratch;
  DashboardOptions options;
  options.dir = scratch.path();
  // The default address is loopback with port 0: no token is needed, and the port really bound has
  // to be read back from the url.
  auto dashboard = Dashboard::Start(options);
  ASSERT_OK(dashboard.status());
  // Port 3 is reported before the fixture is laid out, so ShowPorts(4) has to fill in 1, 2 and 4
  // around it without resetting it to empty.
  PortView seen;
  seen.port = 3;
  seen.serial = "T3";
  seen.state = "flashing";
  (*dashboard)->UpdatePorts({seen});
  (*dashboard)->ShowPorts(4);

  httplib::Client client("127.0.0.1", PortOf(**dashboard));
  const auto res = client.Get("/api/ports");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  std::vector<std::pair<int, std::string>> ports;
  const auto body = nlohmann::json::parse(res->body);
  for (const auto& p : body["ports"]) ports.emplace_back(p["port"], p["state"]);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{
                {1, "empty"}, {2, "empty"}, {3, "flashing"}, {4, "empty"}}),
            ports);
}

// A page opened later still shows the alerts raised and not cleared, and
// how the MES takes the runs.
TEST(DashboardAlerts, RaisedOnesStayUntilClearedAndTheMesStateFollows) {
  ScratchDir scratch;
  DashboardOptions options;
  options.dir = scratch.path();
  auto dashboard = Dashboard::Start(options);
  ASSERT_OK(dashboard.status());
  httplib::Client client("127.0.0.1", PortOf(**dashboard));
  const auto status = [&] {
    const auto res = client.Get("/api/status");
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that returns
    // a value.
    EXPECT_TRUE(res && res->status == 200);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  const auto rules = [&] {
    std::vector<std::string> list;
    // Kept in a variable because the loop below walks a part of it; looping over
    // status()["alerts"] directly would leave the range pointing into a destroyed temporary.
    const auto now = status();
    for (const auto& a : now["alerts"]) {
      // An alert that concerns no port is listed with 0, so the yield alert reads "yield@0".
      list.push_back(a["rule"].get<std::string>() + "@" + std::to_string(a.value("port", 0)));
    }
    return list;
  };
  EXPECT_EQ("none", status()["mes_state"]);
  const auto alert = [&](const char* rule, std::optional<int> port, bool raised) {
    (*dashboard)->Event(AlertJson({rule, port, "text", raised}));
  };
  alert("stuck", 3, true);
  alert("stuck", 4, true);
  alert("yield", std::nullopt, true);
  // Raising an alert that already stands must neither list it twice nor move it: stuck@3 stays
  // first.
  alert("stuck", 3, true);
  EXPECT_EQ((std::vector<std::string>{"stuck@3", "stuck@4", "yield@0"}), rules());
  // Clearing goes by rule and port together, so stuck@4 outlasts the clearing of stuck@3.
  alert("stuck", 3, false);
  alert("yield", std::nullopt, false);
  EXPECT_EQ((std::vector<std::string>{"stuck@4"}), rules());

  (*dashboard)->Event({{"event", "mes"}, {"text", "MES unreachable, 2 runs queued locally"},
                       {"reachable", false}});
  EXPECT_EQ("unreachable", status()["mes_state"]);
  EXPECT_EQ("MES unreachable, 2 runs queued locally", status()["mes"]);
}

// A unit's label is the one write: only with the token in its header, as
// JSON, from the dashboard's own page or a program; what is taken reaches
// the desk as checked.
TEST(DashboardLabels, OnlyWithTheTokenAsJsonAndNeverFromAnotherSite) {
  ScratchDir scratch;
  // Declared before the dashboard, which keeps only a pointer to it, so that it is destroyed after
  // it.
  LabelDesk desk;
  std::vector<std::pair<int, std::string>> handed;
  desk.Open([&](int port, std::string label) { handed.emplace_back(port, std::move(label)); });
  DashboardOptions options;
  options.dir = scratch.path();
  options.token = "s3cret";
  options.labels = &desk;
  auto dashboard = Dashboard::Start(options);
  ASSERT_OK(dashboard.status());
  (*dashboard)->ShowPorts(4);
  const int port = PortOf(**dashboard);
  // The origin a browser would send for the dashboard's own page; it includes the port, which is
  // known only after the start.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);

  // Most refused cases spoil one thing in an otherwise good request, so the status shows which
  // check turned it away: 401 for the token, 415 for the body's type, 403 for another site, 400
  // for the content. Port 5 fails because only four ports are shown.
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string path;
    std::string type;
    std::string body;
    int status;
  } const cases[] = {
      {"a program", {{"Authorization", "Bearer s3cret"}}, "/api/label", "application/json",
       R"({"port":2,"label":" SN-1 "})", 200},
      {"the page", {{"Authorization", "Bearer s3cret"}, {"Origin", own},
                    {"Sec-Fetch-Site", "same-origin"}},
       "/api/label", "application/json; charset=utf-8", R"({"port":4,"label":"<b>x</b>"})", 200},
      {"no token", {}, "/api/label", "application/json", R"({"port":1,"label":"A"})", 401},
      {"the token in the address", {}, "/api/label?token=s3cret", "application/json",
       R"({"port":1,"label":"A"})", 401},
      {"a wrong token", {{"Authorization", "Bearer s3cre"}}, "/api/label", "application/json",
       R"({"port":1,"label":"A"})", 401},
      {"a form's body", {{"Authorization", "Bearer s3cret"}}, "/api/label",
       "application/x-www-form-urlencoded", "port=1&label=A", 415},
      {"another site's page", {{"Authorization", "Bearer s3cret"}, {"Origin", "http://evil.example"}},
       "/api/label", "application/json", R"({"port":1,"label":"A"})", 403},
      {"another site, by fetch metadata",
       {{"Authorization", "Bearer s3cret"}, {"Sec-Fetch-Site", "cross-site"}}, "/api/label",
       "application/json", R"({"port":1,"label":"A"})", 403},
      {"no such port", {{"Authorization", "Bearer s3cret"}}, "/api/label", "application/json",
       R"({"port":5,"label":"A"})", 400},
      {"a control character", {{"Authorization", "Bearer s3cret"}}, "/api/label",
       "application/json", R"({"port":1,"label":"A\u001b[2J"})", 400},
      {"no label", {{"Authorization", "Bearer s3cret"}}, "/api/label", "application/json",
       R"({"port":1})", 400},
      {"not JSON", {{"Authorization", "Bearer s3cret"}}, "/api/label", "application/json", "port=1",
       400},
      {"another path", {{"Authorization", "Bearer s3cret"}}, "/api/ports", "application/json",
       R"({"port":1,"label":"A"})", 405},
  };
  httplib::Client client("127.0.0.1", port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = client.Post(c.path.c_str(), c.headers, c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status) << res->body;
  }
  // Just the two accepted labels arrived, in order: " SN-1 " trimmed of its blanks, the one with
  // markup unchanged. A refused request that still reached the desk would show up here as an extra
  // entry.
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{2, "SN-1"}, {4, "<b>x</b>"}}), handed);

  // A station that takes labels no more (stopping).
  desk.Close();
  // The request itself is a good one, so the 503 can come only from the closed desk.
  const auto closed = client.Post("/api/label", {{"Authorization", "Bearer s3cret"}},
                                  R"({"port":1,"label":"A"})", "application/json");
  ASSERT_TRUE(closed);
  EXPECT_EQ(503, closed->status);
}

TEST(DashboardLabels, WritesAreOffWithoutAToken) {
  ScratchDir scratch;
  LabelDesk desk;
  // The desk is open and handed to the dashboard, so the missing token is the only ground for
  // refusal; a label that gets through fails the test here.
  desk.Open([](int, std::string) { ADD_FAILURE() << "a label without a token"; });
  DashboardOptions options;
  options.dir = scratch.path();
  options.labels = &desk;
  auto dashboard = Dashboard::Start(options);
  ASSERT_OK(dashboard.status());
  (*dashboard)->ShowPorts(1);
  httplib::Client client("127.0.0.1", PortOf(**dashboard));
  const auto res = client.Post("/api/label", R"({"port":1,"label":"A"})", "application/json");
  ASSERT_TRUE(res);
  // 403 and not 401, since no token the client could send would help; the body names the setting
  // that turns labels on.
  EXPECT_EQ(403, res->status);
  EXPECT_NE(std::string::npos, res->body.find("web_token")) << res->body;
  const auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  // The status says so too, so a client can learn that labels are off without trying one.
  EXPECT_EQ(false, nlohmann::json::parse(status->body)["labels"]);
}

}  // namespace
}  // namespace station
