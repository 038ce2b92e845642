// The MES hand-off against a real HTTP server in the test, which refuses
// connections, then answers 503, then takes a run but answers too late,
// then comes back: every run arrives, each key once, in order, and the
// station's file marks only what the MES took.
#include "station/records/mes_sink.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/testing/scratch_dir.h"
#include "station/records/records_testing.h"

namespace station {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;

// A TCP port bound but not listening: connections to it are refused, and
// no other program takes it until it is closed.
class RefusingPort {
 public:
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back. If
  // either call fails, port_ stays 0, which the test checks for.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { Close(); }
  int port() const { return port_; }
  // Sets fd_ to -1 so that the destructor's second call cannot close a descriptor number that has
  // been given out again. port_ is kept, because the test starts its server on the same port
  // afterwards.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The plant's MES as the test plays it.
class Mes {
 public:
  enum Mode { kFail, kStall, kAccept };

  explicit Mes(int port) {
    server_.Post("/units", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      const std::string key = req.get_header_value("Idempotency-Key");
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      // A missing header and a missing field would compare equal as empty strings, so an empty key
      // is turned down separately. is_discarded has to come before value(), which throws on a body
      // that did not parse.
      if (req.get_header_value("Authorization") != "Bearer t0ken" || body.is_discarded() ||
          body.value("run_key", "") != key || key.empty()) {
        ++malformed_;
        res.status = 400;
        return;
      }
      // Noted before the mode is looked at, so seen_ also counts tries answered 503 or left
      // waiting, while accepted_ holds each key once.
      seen_.push_back(key);
      cv_.notify_all();
      if (mode_ == kFail) {
        res.status = 503;
        return;
      }
      // Taken (a key already taken is not taken again), then answered.
      if (std::find(accepted_.begin(), accepted_.end(), key) == accepted_.end()) {
        accepted_.push_back(key);
      }
      // Stalled: the answer comes after the sender gave up waiting.
      cv_.wait(lock, [this] { return mode_ != kStall; });
      res.status = 201;
    });
    // Binding here rather than in the thread settles bound() before the constructor returns. The
    // thread starts last, when the members its handler uses exist.
    bound_ = server_.bind_to_port("127.0.0.1", port);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Leaving kStall first frees handlers still waiting on cv_; otherwise the listening thread could
  // not finish and join would hang.
  ~Mes() {
    SetMode(kAccept);
    server_.stop();
    listener_.join();
  }
  bool bound() const { return bound_; }
  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    cv_.notify_all();
  }
  std::vector<std::string> accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int malformed() {
    std::lock_guard<std::mutex> lock(mu_);
    return malformed_;
  }

 private:
  httplib::Server server_;
  std::thread listener_;
  bool bound_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = kFail;
  std::vector<std::string> accepted_;
  std::vector<std::string> seen_;
  int malformed_ = 0;
};

// The statuses a sender reports, waited for.
class Reports {
 public:
  void Add(const SinkStatus& s) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // The first report from now on (or the latest) that `want` takes.
  std::optional<SinkStatus> WaitFor(const std::function<bool(const SinkStatus&)>& want) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<SinkStatus> found;
    // Each wake-up scans everything reported since the last WaitFor, so a report that came between
    // two calls is not missed. The loop does not stop at a match: of several, the latest is
    // returned. If kDeadline passes without one, the result is nullopt.
    cv_.wait_for(lock, kDeadline, [&] {
      for (const SinkStatus& s : all_) {
        if (want(s)) found = s;
      }
      return found.has_value();
    });
    // Drops this phase's reports so that they cannot satisfy the next wait; an earlier refusal
    // could otherwise pass for the stalled answer's timeout.
    all_.clear();
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SinkStatus> all_;
};

TEST(MesSinkTest, EveryRunArrivesOnceInOrderThroughRefusalFailureAndStall) {
  platform::testing::ScratchDir scratch;
  auto file = Records::Open(scratch.path(), RecordsAccess::kWrite);
  ASSERT_TRUE(file.ok()) << file.status().message();
  std::vector<std::string> keys;
  // Numbering goes on from keys.size(): store(3) makes key-1 to key-3 and a later store(2) makes
  // key-4 and key-5. keys thus holds the order of storing, to be compared with what the MES took.
  const auto store = [&](int n) {
    for (int i = 0; i < n; ++i) {
      RunRecord run = EveryFieldSet();
      run.run_key = "key-" + std::to_string(keys.size() + 1);
      run.serial = "T" + std::to_string(keys.size() + 1);
      ASSERT_OK((*file)->Insert(&run));
      keys.push_back(run.run_key);
    }
  };
  store(3);

  RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  // Declared before the sink, whose callback refers to it, so that it outlives the sink.
  Reports reports;
  RecordSink sink(scratch.path(),
                  MesTarget({"http://127.0.0.1:" + std::to_string(refusing.port()) + "/units",
                             "t0ken", 500ms}),
                  "Line 3", "bench-7", [&](const SinkStatus& s) { reports.Add(s); },
                  SinkBackoff{10ms, 100ms});
  ASSERT_OK(sink.Start());
  auto away = reports.WaitFor([](const SinkStatus& s) { return !s.reachable; });
  ASSERT_TRUE(away);
  EXPECT_EQ(3, away->queued);
  EXPECT_EQ(0u, away->text.rfind("MES unreachable, 3 runs queued locally: ", 0)) << away->text;

  refusing.Close();
  Mes mes(refusing.port());
  ASSERT_TRUE(mes.bound());
  EXPECT_TRUE(reports.WaitFor([](const SinkStatus& s) {
    return s.text.find("HTTP 503") != std::string::npos;
  })) << "a 503 is no delivery";

  mes.SetMode(Mes::kStall);
  EXPECT_TRUE(reports.WaitFor([](const SinkStatus& s) {
    return !s.reachable && s.text.find("HTTP") == std::string::npos;
  })) << "the stalled answer times out";
  EXPECT_EQ(3, Value((*file)->CountUnsent(Outbox::kMes)))
      << "taken, but never answered: not marked";

  mes.SetMode(Mes::kAccept);
  store(2);
  sink.Wake();
  const auto back =
      reports.WaitFor([](const SinkStatus& s) { return s.reachable && s.queued == 0; });
  ASSERT_TRUE(back);
  EXPECT_EQ(0u, back->text.rfind("MES back, ", 0)) << back->text;

  EXPECT_EQ(keys, mes.accepted());
  const auto seen = mes.seen();
  // More than two, because key-1 is tried at least once in each mode: answered 503, stalled, then
  // accepted. Deliver stops at the first failure, so the failed tries fall on the oldest run.
  EXPECT_LT(2, std::count(seen.begin(), seen.end(), keys[0]))
      << "the first run was sent again under its key";
  EXPECT_EQ(0, mes.malformed());
  EXPECT_EQ(0, Value((*file)->CountUnsent(Outbox::kMes)));
  EXPECT_EQ(5, Value((*file)->CountUnsent(Outbox::kLine))) << "the line database's marks stay";
}

TEST(MesSinkTest, TheBodyIsTheRunsRecordWithItsKey) {
  RunRecord run = EveryFieldSet();
  run.id = 12;
  run.failure_text = "bad \xff byte";
  // Parsing throws on text that is not UTF-8, so it also shows that the raw 0xFF byte did not get
  // into the body.
  const auto keyed = [&](const std::string& key) {
    run.run_key = key;
    return nlohmann::json::parse(MesBody(run));
  };
  const auto body = keyed("k-1");
  EXPECT_EQ("k-1", body["run_key"]);
  EXPECT_EQ("T1", body["serial"]);
  EXPECT_EQ("failed", body["result"]);
  EXPECT_EQ(2, body["packages"].size());
  EXPECT_EQ("bad \xef\xbf\xbd byte", body["failure_text"]) << "not UTF-8: replaced";
  EXPECT_EQ("bench-7:12", keyed("")["run_key"]) << "a run older than run keys";
}

}  // namespace
}  // namespace station
