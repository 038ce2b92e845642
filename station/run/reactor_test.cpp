// The event loop: readers in the order they were registered, handlers that
// remove others, muted sources, timers and signals, the queue the helper
// threads feed, and the errors when a descriptor of these cannot be made.
#include "station/run/reactor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/run/event_queue.h"

namespace station {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(0, ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK)); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  void Say() { ASSERT_EQ(1, ::write(fds_[1], "x", 1)); }
  void Drain() {
    char buf[16];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2];
};

TEST(ReactorTest, ReadersRunInOrderAndARemovedOneIsNotCalled) {
  Reactor reactor;
  Pipe a, b, c;
  std::vector<std::string> calls;
  Reactor::Id c_id = 0;
  reactor.AddReader(a.reader(), [&] {
    calls.push_back("a");
    a.Drain();
  });
  reactor.AddReader(b.reader(), [&] {
    calls.push_back("b");
    b.Drain();
    reactor.Remove(c_id);  // c was ready too, but is gone now
  });
  c_id = reactor.AddReader(c.reader(), [&] { calls.push_back("c"); });
  c.Say();
  b.Say();
  a.Say();
  ASSERT_TRUE(reactor.RunOnce().ok());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), calls);
}

TEST(ReactorTest, AMutedReaderWaitsForItsQuietToEnd) {
  Reactor reactor;
  Pipe a;
  int calls = 0;
  const Reactor::Id id = reactor.AddReader(a.reader(), [&] {
    ++calls;
    a.Drain();
  });
  a.Say();
  reactor.Mute(id, std::chrono::milliseconds(20));
  ASSERT_TRUE(reactor.RunOnce().ok());  // returns when the quiet ends, with nothing called
  EXPECT_EQ(0, calls);
  ASSERT_TRUE(reactor.RunOnce().ok());
  EXPECT_EQ(1, calls);
}

TEST(ReactorTest, TimersAndSignals) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &old));
  {
    Reactor reactor;
    std::vector<int> signals;
    int ticks = 0;
    ASSERT_TRUE(reactor.AddSignals({SIGUSR1}, [&](int s) { signals.push_back(s); }).ok());
    ASSERT_TRUE(reactor.AddTimer(std::chrono::milliseconds(1), [&] { ++ticks; }).ok());
    ASSERT_EQ(0, pthread_kill(pthread_self(), SIGUSR1));
    while (signals.empty() || ticks < 2) ASSERT_TRUE(reactor.RunOnce().ok());
    EXPECT_EQ(std::vector<int>{SIGUSR1}, signals);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Lowers the limit of open descriptors to those open now, for its lifetime.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    EXPECT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved_));
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none_left = saved_;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none_left));
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The station must not start without its signals (it could not be
// stopped), its tick or its queue: each says why it cannot be made.
TEST(ReactorTest, SaysWhyATimerSignalsOrTheQueueCannotBeMade) {
  std::optional<NoDescriptorsLeft> limit(std::in_place);
  Reactor reactor;
  EventQueue queue;
  const auto timer = reactor.AddTimer(std::chrono::milliseconds(200), [] {});
  const auto signals = reactor.AddSignals({SIGUSR2}, [](int) {});
  const Status opened = queue.Open();
  limit.reset();
  ASSERT_FALSE(timer.ok());
  EXPECT_EQ("timerfd_create: Too many open files", timer.status().message());
  ASSERT_FALSE(signals.ok());
  EXPECT_EQ("signalfd: Too many open files", signals.status().message());
  EXPECT_EQ("eventfd: Too many open files", opened.message());
}

// Events pushed from other threads arrive whole and in order, with one
// wake-up for the batch.
TEST(EventQueueTest, TakesWhatOtherThreadsPushedInOrder) {
  EventQueue queue;
  ASSERT_TRUE(queue.Open().ok());
  std::thread link([&] {
    for (int connection = 1; connection <= 3; ++connection) {
      queue.Push(LinkEvent{LinkEvent::kConnected, connection, 100 + connection, {}});
    }
  });
  link.join();
  pollfd p{queue.fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, -1));
  std::vector<int> connections;
  for (QueuedEvent& e : queue.Take()) connections.push_back(std::get<LinkEvent>(e).connection);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), connections);
  EXPECT_EQ(0, ::poll(&p, 1, 0));  // nothing more to wake for
}

}  // namespace
}  // namespace station
